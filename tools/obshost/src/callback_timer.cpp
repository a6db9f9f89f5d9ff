// SPDX-License-Identifier: GPL-2.0-or-later
#include "obshost/callback_timer.hpp"
#include "obshost/thread_times.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include <dlfcn.h>
#include <pthread.h>

#include <obs.h>

namespace obshost {

namespace {

using Clock = std::chrono::steady_clock;

// Process-wide state shared by the interposed functions, the wrappers and CallbackTimer. The mutex
// guards the id, flag, calls and buttons. original is filled before libobs receives the wrapped
// record, so a wrapper finds it set.
struct Timer {
	std::mutex mutex;
	std::condition_variable recorded;
	std::string watchedId;
	bool active = false;
	std::vector<CallbackCall> calls;
	// The watched type's own record and button callbacks, called by the wrappers.
	obs_source_info original{};
	std::map<std::string, obs_property_clicked_t> buttons;
};

// Built on first use, so it exists however early a module registers its source type.
Timer &timer()
{
	static Timer instance;
	return instance;
}

std::string threadName()
{
	// Zeroed, so a failed lookup yields an empty name. Linux thread names take at most 16 bytes
	// with the terminator.
	char name[32] = {};
	pthread_getname_np(pthread_self(), name, sizeof(name));
	return name;
}

// Times the call of fn on this thread and records it under name.
template<typename Fn>
auto timed(const char *name, Fn &&fn)
{
	struct Record {
		std::string name;
		ThreadTimes before = ThreadTimes::now();
		Clock::time_point started = Clock::now();
		~Record()
		{
			const Clock::time_point ended = Clock::now();
			const ThreadTimes after = ThreadTimes::now();
			CallbackCall call{name, started, ended - started, threadName()};
			if (before.runQueue && after.runQueue)
				call.runnableWait = std::min<std::chrono::nanoseconds>(
					*after.runQueue - *before.runQueue, call.took);
			call.voluntarySwitches = after.voluntarySwitches - before.voluntarySwitches;
			Timer &t = timer();
			{
				std::lock_guard lock(t.mutex);
				t.calls.push_back(std::move(call));
			}
			t.recorded.notify_all();
		}
	} record{name};
	return fn();
}

obs_source_info &original()
{
	return timer().original;
}

// Set while the watched type builds its properties on this thread: the
// buttons it adds then are its own.
thread_local bool buildingWatchedProperties = false;

const char *getName(void *typeData)
{
	return timed("get_name", [&] { return original().get_name(typeData); });
}
void *create(obs_data_t *settings, obs_source_t *source)
{
	return timed("create", [&] { return original().create(settings, source); });
}
void destroy(void *data)
{
	timed("destroy", [&] { original().destroy(data); });
}
void getDefaults(obs_data_t *settings)
{
	timed("get_defaults", [&] { original().get_defaults(settings); });
}
obs_properties_t *getProperties(void *data)
{
	return timed("get_properties", [&] {
		// obs_properties_add_button reads this flag during the call below; being thread-local, it
		// leaves buttons added on other threads alone.
		buildingWatchedProperties = true;
		obs_properties_t *props = original().get_properties(data);
		buildingWatchedProperties = false;
		return props;
	});
}
void update(void *data, obs_data_t *settings)
{
	timed("update", [&] { original().update(data, settings); });
}
void activate(void *data)
{
	timed("activate", [&] { original().activate(data); });
}
void deactivate(void *data)
{
	timed("deactivate", [&] { original().deactivate(data); });
}
void show(void *data)
{
	timed("show", [&] { original().show(data); });
}
void hide(void *data)
{
	timed("hide", [&] { original().hide(data); });
}
void save(void *data, obs_data_t *settings)
{
	timed("save", [&] { original().save(data, settings); });
}
void load(void *data, obs_data_t *settings)
{
	timed("load", [&] { original().load(data, settings); });
}
void videoTick(void *data, float seconds)
{
	timed("video_tick", [&] { original().video_tick(data, seconds); });
}

// Stands in for every button of the watched type and finds the real callback by the property's
// name. The lock ends before the callback runs, because timed takes the same mutex to record the
// call and it is not recursive.
bool clickButton(obs_properties_t *props, obs_property_t *property, void *data)
{
	const std::string name = obs_property_name(property);
	obs_property_clicked_t callback = nullptr;
	{
		Timer &t = timer();
		std::lock_guard lock(t.mutex);
		auto it = t.buttons.find(name);
		if (it != t.buttons.end())
			callback = it->second;
	}
	if (!callback)
		return false;
	return timed(("button:" + name).c_str(), [&] { return callback(props, property, data); });
}

} // namespace

// The id is compared only at registration, so setting it later does not wrap a type that is
// already registered.
void CallbackTimer::watch(const std::string &sourceId)
{
	std::lock_guard lock(timer().mutex);
	timer().watchedId = sourceId;
}

bool CallbackTimer::active()
{
	std::lock_guard lock(timer().mutex);
	return timer().active;
}

std::vector<CallbackCall> CallbackTimer::calls()
{
	std::lock_guard lock(timer().mutex);
	return timer().calls;
}

std::vector<CallbackCall> CallbackTimer::calls(const std::string &callback)
{
	std::vector<CallbackCall> out;
	// calls() returns a copy, so the matching entries can be moved out of it without touching the
	// record.
	for (auto &call : calls())
		if (call.callback == callback)
			out.push_back(std::move(call));
	return out;
}

// Drops only the recorded calls; the watched id, the active flag and the button callbacks stay.
void CallbackTimer::clear()
{
	std::lock_guard lock(timer().mutex);
	timer().calls.clear();
}

bool CallbackTimer::waitFor(const std::string &callback, size_t count, std::chrono::milliseconds timeout)
{
	Timer &t = timer();
	std::unique_lock lock(t.mutex);
	// The predicate recounts under the lock at each wake-up and once before waiting, so calls
	// already recorded count and a count of 0 returns true at once. On timeout its last value is
	// the result.
	return t.recorded.wait_for(lock, timeout, [&] {
		return size_t(std::count_if(t.calls.begin(), t.calls.end(),
					    [&](const CallbackCall &c) { return c.callback == callback; })) >= count;
	});
}

} // namespace obshost

using namespace obshost;

extern "C" {

// Interposed: the watched type's record goes to libobs with its callbacks wrapped.
void obs_register_source_s(const struct obs_source_info *info, size_t size)
{
	using Real = void (*)(const struct obs_source_info *, size_t);
	// RTLD_NEXT skips this definition and finds the next one in the search order; a plain lookup
	// could return this function itself. The lookup is done once.
	static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "obs_register_source_s"));
	Timer &t = timer();
	std::unique_lock lock(t.mutex);
	// A record of another size was built for a different obs_source_info layout, so it is passed
	// on unwrapped instead of being copied as this one.
	if (!info || !info->id || t.watchedId != info->id || size != sizeof(obs_source_info)) {
		lock.unlock();
		real(info, size);
		return;
	}
	t.original = *info;
	obs_source_info wrapped = *info;
	// Empty slots stay empty: libobs takes null as "no callback", and a wrapper there would call a
	// null pointer. Callbacks not listed below are passed on as they are, untimed.
	auto wrap = [](auto &slot, auto wrapper) {
		if (slot)
			slot = wrapper;
	};
	wrap(wrapped.get_name, getName);
	wrap(wrapped.create, create);
	wrap(wrapped.destroy, destroy);
	wrap(wrapped.get_defaults, getDefaults);
	wrap(wrapped.get_properties, getProperties);
	wrap(wrapped.update, update);
	wrap(wrapped.activate, activate);
	wrap(wrapped.deactivate, deactivate);
	wrap(wrapped.show, show);
	wrap(wrapped.hide, hide);
	wrap(wrapped.save, save);
	wrap(wrapped.load, load);
	wrap(wrapped.video_tick, videoTick);
	t.active = true;
	// Released before calling libobs, since a wrapped callback run from there would need the mutex
	// to record itself.
	lock.unlock();
	real(&wrapped, size);
}

// Interposed: a button that the watched type's properties add is timed when clicked.
obs_property_t *obs_properties_add_button2(obs_properties_t *props, const char *name, const char *text,
					   obs_property_clicked_t callback, void *priv)
{
	using Real =
		obs_property_t *(*)(obs_properties_t *, const char *, const char *, obs_property_clicked_t, void *);
	static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "obs_properties_add_button2"));
	Timer &t = timer();
	{
		std::lock_guard lock(t.mutex);
		if (!buildingWatchedProperties || !name || !callback || callback == clickButton)
			return real(props, name, text, callback, priv);
		t.buttons[name] = callback;
	}
	return real(props, name, text, clickButton, priv);
}

} // extern "C"
