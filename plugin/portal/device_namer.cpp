// SPDX-License-Identifier: GPL-2.0-or-later
#include "portal/device_namer.hpp"
#include "threads/thread_name.hpp"

#include <algorithm>
#include <cstdlib>

namespace portal {

namespace {

// A lookup given up by the namer is never longer than its own answer wait
// plus this, so that a silent lockdown service ends the lookup itself (with
// its message) rather than being abandoned.
constexpr std::chrono::milliseconds kAbandonMargin{500};

struct FreeDeleter {
	void operator()(char *text) const { free(text); }
};
using OwnedText = std::unique_ptr<char, FreeDeleter>;

} // namespace

DeviceNamer::DeviceNamer(std::function<void(std::shared_ptr<Device>)> onNamed_) : onNamed(std::move(onNamed_))
{
	thread = std::thread([this] {
		threads::nameCurrentThread("lumavey-namer");
		run();
	});
}

DeviceNamer::~DeviceNamer()
{
	{
		std::lock_guard lock(mutex);
		stopping = true;
	}
	condition.notify_all();
	stopInterrupt.interrupt();
	thread.join();
}

void DeviceNamer::add(std::shared_ptr<Device> device)
{
	{
		std::lock_guard lock(mutex);
		const std::string udid = device->udid();
		entries[udid] = Entry{std::move(device), Clock::now()};
	}
	condition.notify_all();
}

void DeviceNamer::remove(const std::string &udid)
{
	std::lock_guard lock(mutex);
	entries.erase(udid);
}

void DeviceNamer::run()
{
	std::unique_lock lock(mutex);
	while (!stopping) {
		auto next = std::min_element(entries.begin(), entries.end(),
					     [](const auto &a, const auto &b) { return a.second.due < b.second.due; });
		if (next == entries.end()) {
			condition.wait(lock);
			continue;
		}
		const Clock::time_point due = next->second.due; // the entry may go during the wait
		if (due > Clock::now()) {
			// Woken early by add, remove or stop: look again.
			condition.wait_until(lock, due);
			continue;
		}

		const std::string udid = next->first;
		const std::shared_ptr<Device> device = next->second.device;
		lock.unlock();
		const std::optional<std::string> name = lookUp(udid);
		lock.lock();
		if (stopping)
			break;

		// Removed, or replaced by a new device of the same UDID, meanwhile.
		auto entry = entries.find(udid);
		if (entry == entries.end() || entry->second.device != device)
			continue;
		if (!name) {
			entry->second.due = Clock::now() + entry->second.retry;
			entry->second.retry = std::min(entry->second.retry * 2, kLongestRetry);
			continue;
		}
		entries.erase(entry);
		device->setName(*name);
		lock.unlock();
		onNamed(device);
		lock.lock();
	}
}

std::optional<std::string> DeviceNamer::lookUp(const std::string &udid)
{
	struct Result {
		int code = -1;
		OwnedText name;
	};
	// Shuts the lookup's socket down when the namer gives up on it. Shared:
	// the lookup may outlive this call.
	auto abandon = std::make_shared<Interrupt>();
	const auto giveUp = Clock::now() + kNameTimeout + kAbandonMargin;
	std::optional<Result> result = lookups.run<Result>(
		[udid, abandon] {
			char *name = nullptr;
			const int code = getDeviceName(udid.c_str(), &name, kNameTimeout, abandon.get());
			return Result{code, OwnedText(name)};
		},
		{}, stopInterrupt, giveUp);
	if (!result) {
		abandon->interrupt();
		return std::nullopt;
	}
	if (result->code != 0 || !result->name)
		return std::nullopt;
	return std::string(result->name.get());
}

} // namespace portal
