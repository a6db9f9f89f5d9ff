// SPDX-License-Identifier: GPL-2.0-or-later
#include "callback_timer.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <obs.h>

namespace soak {

namespace {

// The module's own record, whose callbacks the wrappers call.
obs_source_info original{};

// Falls back to "?" so that a missing source or name still gives a valid string.
std::string sourceName(obs_source_t *source)
{
	const char *name = source ? obs_source_get_name(source) : nullptr;
	return name ? name : "?";
}

// One timed call, for as long as it lives.
class Timed {
public:
	// Begins the call on construction and ends it on destruction, so a wrapper that returns the
	// original's result directly is timed up to the end of that call.
	Timed(const char *callback, std::string source)
		: id(CallbackTimer::instance().begin(callback, std::move(source)))
	{
	}
	~Timed() { CallbackTimer::instance().end(id); }
	Timed(const Timed &) = delete;
	Timed &operator=(const Timed &) = delete;

private:
	uint64_t id;
};

void *timedCreate(obs_data_t *settings, obs_source_t *source)
{
	// The name is read from the source handle here, because the other wrappers get only the data
	// pointer and have to look it up.
	const std::string name = sourceName(source);
	void *data = nullptr;
	{
		// The inner block ends the timing before the name is stored, so only the module's own work
		// is measured.
		Timed t("create", name);
		data = original.create(settings, source);
	}
	// A failed creation returns null, and there is then no instance to remember.
	if (data)
		CallbackTimer::instance().named(data, name);
	return data;
}

void timedDestroy(void *data)
{
	{
		Timed t("destroy", CallbackTimer::instance().nameOf(data));
		original.destroy(data);
	}
	CallbackTimer::instance().forget(data);
}

void timedUpdate(void *data, obs_data_t *settings)
{
	Timed t("update", CallbackTimer::instance().nameOf(data));
	original.update(data, settings);
}

void timedActivate(void *data)
{
	Timed t("activate", CallbackTimer::instance().nameOf(data));
	original.activate(data);
}

void timedDeactivate(void *data)
{
	Timed t("deactivate", CallbackTimer::instance().nameOf(data));
	original.deactivate(data);
}

obs_properties_t *timedProperties(void *data)
{
	Timed t("get_properties", CallbackTimer::instance().nameOf(data));
	return original.get_properties(data);
}

void timedDefaults(obs_data_t *settings)
{
	// Defaults belong to the type and not to an instance, so there is no source name to give.
	Timed t("get_defaults", "");
	original.get_defaults(settings);
}

} // namespace

CallbackTimer &CallbackTimer::instance()
{
	static CallbackTimer timer;
	return timer;
}

// Applies to calls already in progress too, since overdue and end compare with the bound at the
// moment they run.
void CallbackTimer::setSlowBound(Ms bound)
{
	std::lock_guard lock(mutex);
	slowBound = bound;
}

bool CallbackTimer::wrapped() const
{
	std::lock_guard lock(mutex);
	return didWrap;
}

// Returns a copy of the record in which the timed callbacks take the place of the module's. Fields
// not handled here pass through unchanged.
obs_source_info CallbackTimer::wrap(const obs_source_info &info)
{
	// Stored before the copy is handed back for registration, since the wrappers call through it
	// as soon as libobs uses them.
	original = info;
	obs_source_info w = info;
	// A wrapper is put in only where the module has a callback. Absent ones stay null for libobs
	// to see, and the wrappers need no null test of their own.
	if (info.create)
		w.create = timedCreate;
	if (info.destroy)
		w.destroy = timedDestroy;
	if (info.update)
		w.update = timedUpdate;
	if (info.activate)
		w.activate = timedActivate;
	if (info.deactivate)
		w.deactivate = timedDeactivate;
	if (info.get_properties)
		w.get_properties = timedProperties;
	if (info.get_defaults)
		w.get_defaults = timedDefaults;
	std::lock_guard lock(mutex);
	didWrap = true;
	return w;
}

uint64_t CallbackTimer::begin(const char *callback, std::string source)
{
	// The kernel's thread id, which is the number that /proc and debuggers show, so a hanging call
	// can be matched to its thread.
	const auto tid = static_cast<pid_t>(syscall(SYS_gettid));
	std::lock_guard lock(mutex);
	// Ids only grow and calls is ordered by id, so running and overdue list calls in the order
	// they began.
	const uint64_t id = nextCall++;
	calls.emplace(id, Running{id, callback, std::move(source), tid, Clock::now()});
	return id;
}

void CallbackTimer::end(uint64_t id)
{
	std::lock_guard lock(mutex);
	auto it = calls.find(id);
	if (it == calls.end())
		return;
	// Moved out before the erase, because the figures below still need the call's name, start and
	// reported flag.
	Running call = std::move(it->second);
	calls.erase(it);
	const auto took = Clock::now() - call.since;
	const double seconds = std::chrono::duration<double>(took).count();
	// Totals are kept per callback name, over all sources together; the first call of a name
	// creates its entry.
	Stats &s = totals[call.callback];
	s.calls++;
	s.totalSeconds += seconds;
	s.maxSeconds = std::max(s.maxSeconds, seconds);
	if (took > slowBound) {
		s.slow++;
		// With a bound of 2 s, a call of 2.5 s always counts as slow. If overdue handed it out
		// while it ran, it is not queued here, so each slow call is passed on as a call only once.
		if (!call.reported)
			slowFinished.push_back({std::move(call), seconds});
	}
}

std::vector<CallbackTimer::Running> CallbackTimer::overdue()
{
	const auto now = Clock::now();
	std::lock_guard lock(mutex);
	std::vector<Running> out;
	for (auto &[id, call] : calls) {
		if (!call.reported && now - call.since > slowBound) {
			// Marked in the map and not only in the copy, so that the next overdue skips this call
			// and end knows it was handed out.
			call.reported = true;
			out.push_back(call);
		}
	}
	return out;
}

std::vector<CallbackTimer::Finished> CallbackTimer::takeSlowFinished()
{
	std::lock_guard lock(mutex);
	std::vector<Finished> out;
	// The swap leaves the member empty, so each finished call is returned to one caller only.
	out.swap(slowFinished);
	return out;
}

void CallbackTimer::named(void *data, std::string source)
{
	std::lock_guard lock(mutex);
	names[data] = std::move(source);
}

void CallbackTimer::forget(void *data)
{
	std::lock_guard lock(mutex);
	names.erase(data);
}

std::string CallbackTimer::nameOf(void *data) const
{
	std::lock_guard lock(mutex);
	auto it = names.find(data);
	// Returned by value, since the map entry may be erased by another thread once the lock is
	// released.
	return it == names.end() ? "?" : it->second;
}

std::vector<CallbackTimer::Running> CallbackTimer::running() const
{
	std::lock_guard lock(mutex);
	std::vector<Running> out;
	for (const auto &[id, call] : calls)
		out.push_back(call);
	return out;
}

std::map<std::string, CallbackTimer::Stats> CallbackTimer::stats() const
{
	std::lock_guard lock(mutex);
	// A copy made under the lock, so the caller can read it while further calls are being counted.
	return totals;
}

std::string CallbackTimer::summary() const
{
	std::lock_guard lock(mutex);
	std::string s = "  module callbacks (calls, mean, max, over the bound):\n";
	char line[128];
	for (const auto &[name, st] : totals) {
		// Seconds become milliseconds here: 4 calls with 0.010 s in total show a mean of 2.5 ms.
		snprintf(line, sizeof(line), "    %-15s %6llu  %7.1f ms  %8.1f ms  %llu\n", name.c_str(),
			 static_cast<unsigned long long>(st.calls), st.calls ? 1000 * st.totalSeconds / st.calls : 0.0,
			 1000 * st.maxSeconds, static_cast<unsigned long long>(st.slow));
		s += line;
	}
	return s;
}

} // namespace soak

// The module calls obs_register_source (a macro for this function); the
// program exports this definition, so the call comes here first.
extern "C" void obs_register_source_s(const struct obs_source_info *info, size_t size)
{
	using Real = void (*)(const struct obs_source_info *, size_t);
	// RTLD_NEXT looks for the next definition after this program's own, which is how libobs's
	// function is reached; calling it by name would come back here. The lookup is done once.
	static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "obs_register_source_s"));
	if (!real) {
		fprintf(stderr, "soak: libobs's obs_register_source_s not found\n");
		abort();
	}
	// wrap copies a whole obs_source_info, so a record of another size is passed on untouched, as
	// is one for a different source type. The null tests come first because strcmp needs a valid
	// id.
	if (!info || size != sizeof(obs_source_info) || !info->id || strcmp(info->id, "lumavey-source") != 0) {
		real(info, size);
		return;
	}
	// The changed record is a local, which is enough because libobs copies it while registering.
	const obs_source_info wrapped = soak::CallbackTimer::instance().wrap(*info);
	real(&wrapped, size);
}
