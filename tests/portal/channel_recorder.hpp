// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "portal/channel.hpp"

namespace portaltest {

// Records what a channel tells its delegate, with the thread each call came on.
class ChannelRecorder : public portal::Channel::Delegate {
public:
	struct Event {
		bool isData;
		std::vector<uint8_t> data;
		// Meaningful only when isData is false; data events carry Idle here as a filler, so test
		// isData first.
		portal::Channel::State state;
		std::thread::id thread;
	};

	// Run on the notifying thread after recording, outside the recorder's lock.
	std::function<void(const Event &)> hook;

	void channelDidReceiveData(std::vector<uint8_t> data) override
	{
		record({true, std::move(data), portal::Channel::Idle, std::this_thread::get_id()});
	}
	void channelDidChangeState(portal::Channel::State state) override
	{
		record({false, {}, state, std::this_thread::get_id()});
	}

	// Returns a copy made under the lock, so a caller can walk it while another thread keeps
	// recording.
	std::vector<Event> events() const
	{
		std::lock_guard<std::mutex> lock(mutex);
		return recorded;
	}
	size_t count() const
	{
		std::lock_guard<std::mutex> lock(mutex);
		return recorded.size();
	}
	// State changes hold no data and add nothing: Started, Receiving, then chunks of 10 and 5
	// bytes give 15 bytes in recorded order.
	std::vector<uint8_t> bytes() const
	{
		std::vector<uint8_t> out;
		for (const auto &e : events())
			out.insert(out.end(), e.data.begin(), e.data.end());
		return out;
	}
	std::vector<portal::Channel::State> states() const
	{
		std::vector<portal::Channel::State> out;
		for (const auto &e : events())
			if (!e.isData)
				out.push_back(e.state);
		return out;
	}

private:
	void record(Event e)
	{
		{
			std::lock_guard<std::mutex> lock(mutex);
			// Copied, not moved, because the hook below still needs e after the lock is gone.
			recorded.push_back(e);
		}
		// Read without the lock, so assign hook only while no notification can be running.
		if (hook)
			hook(e);
	}

	mutable std::mutex mutex;
	std::vector<Event> recorded;
};

} // namespace portaltest
