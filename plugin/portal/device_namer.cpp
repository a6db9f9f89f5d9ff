// SPDX-License-Identifier: GPL-2.0-or-later
#include "portal/device_namer.hpp"

#include <algorithm>
#include <cstdlib>

namespace portal {

namespace {

struct FreeDeleter {
	void operator()(char *text) const { free(text); }
};
using OwnedText = std::unique_ptr<char, FreeDeleter>;

} // namespace

DeviceNamer::DeviceNamer(std::function<void(std::shared_ptr<Device>)> onNamed_) : onNamed(std::move(onNamed_))
{
	thread.start([this] { run(); });
}

DeviceNamer::~DeviceNamer()
{
	{
		std::lock_guard lock(mutex);
		stopping = true;
	}
	condition.notify_all();
	stopInterrupt->interrupt();
	thread.stop();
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
		std::optional<std::string> name;
		if (!lookUp(udid, name))
			return; // left: the namer may be gone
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

bool DeviceNamer::lookUp(const std::string &udid, std::optional<std::string> &name)
{
	struct Result {
		int code = -1;
		OwnedText name;
	};
	std::optional<Result> result = thread.call<Result>([udid, abort = stopInterrupt] {
		char *text = nullptr;
		const int code = getDeviceName(udid.c_str(), &text, kNameTimeout, abort.get());
		return Result{code, OwnedText(text)};
	});
	if (!result)
		return false;
	if (result->code == 0 && result->name)
		name = std::string(result->name.get());
	return true;
}

} // namespace portal
