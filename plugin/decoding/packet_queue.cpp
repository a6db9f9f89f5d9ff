#include "decoding/packet_queue.hpp"

void PacketQueue::push(std::unique_ptr<QueuedPacket> packet)
{
	if (closed)
		return; // the packet is released here
	{
		std::lock_guard lock(mutex);
		packets.push_back(std::move(packet));
	}
	condition.notify_all();
}

std::unique_ptr<QueuedPacket> PacketQueue::pop()
{
	std::unique_lock lock(mutex);
	condition.wait(lock, [this] { return closed || !packets.empty(); });
	if (packets.empty())
		return nullptr;
	std::unique_ptr<QueuedPacket> packet = std::move(packets.front());
	packets.pop_front();
	return packet;
}

std::unique_ptr<QueuedPacket> PacketQueue::tryPop()
{
	std::lock_guard lock(mutex);
	if (packets.empty())
		return nullptr;
	std::unique_ptr<QueuedPacket> packet = std::move(packets.front());
	packets.pop_front();
	return packet;
}

int32_t PacketQueue::size()
{
	std::lock_guard lock(mutex);
	return static_cast<int32_t>(packets.size());
}

void PacketQueue::close()
{
	{
		// Set under the mutex so a worker between its empty check and its
		// wait cannot miss the wake-up.
		std::lock_guard lock(mutex);
		closed = true;
	}
	condition.notify_all();
}
