// SPDX-License-Identifier: GPL-2.0-or-later
#include "source_churn.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>

#include <obs.h>

namespace soak {

namespace {

// Picks weighted random actions and applies them to a list of live OBS sources. Each step builds
// the list of actions possible now, draws one and passes it a random source where it needs one.
// The actions change the record in the list, tell the expectations, and then call libobs or the
// host, in that order, so that the expected state is in place before the effects can show. Nested
// activity steps name the action and the libobs call in progress. The id of the program source is
// kept apart from the list and must be cleared when that source goes.
struct DataDeleter {
	void operator()(obs_data_t *data) const { obs_data_release(data); }
};
using Data = std::unique_ptr<obs_data_t, DataDeleter>;

// The caller owns what obs_source_properties returns and has to destroy it; the properties looked
// up inside it die with it.
struct PropertiesDeleter {
	void operator()(obs_properties_t *props) const { obs_properties_destroy(props); }
};
using Properties = std::unique_ptr<obs_properties_t, PropertiesDeleter>;

// Relative odds, not percentages: they count against the total of the actions possible at that
// step. With only Select, Program and Refresh possible the total is 10, and Select comes up half
// the time.
int weight(Churn churn)
{
	switch (churn) {
	case Churn::Select:
		return 5;
	case Churn::Program:
		return 4;
	case Churn::Refresh:
		return 1;
	default:
		return 2;
	}
}

} // namespace

SourceChurn::SourceChurn(obshost::Host &host, const DeviceSet &devices, Expectations &expectations,
			 ActivityLog &activity, FailureLog &failures, const Options &options)
	: host(host),
	  devices(devices),
	  expectations(expectations),
	  activity(activity),
	  failures(failures),
	  options(options),
	  rng(streamSeed(options.seed, 2))
{
}

// Releasing goes through the host, the expectations and the activity log, all held by reference,
// so they must outlive this object.
SourceChurn::~SourceChurn()
{
	releaseAll();
}

std::string SourceChurn::label(const Source &s) const
{
	return "camera-" + std::to_string(s.id);
}

// Of 100 rolls, 0 to 79 pick a device, 80 to 93 pick none and 94 to 99 leave the selection unset.
// The device draw needs at least one device, as its upper bound is the size less one.
Selection SourceChurn::randomSelection()
{
	const int roll = std::uniform_int_distribution<int>(0, 99)(rng);
	if (roll < 80)
		return Selection::of(std::uniform_int_distribution<int>(0, devices.size() - 1)(rng));
	return roll < 94 ? Selection::none() : Selection::unset();
}

// Null when there are no sources. The pointer goes into the vector, so it is good only until a
// source is created or destroyed.
SourceChurn::Source *SourceChurn::randomSource()
{
	if (sources.empty())
		return nullptr;
	return &sources[std::uniform_int_distribution<size_t>(0, sources.size() - 1)(rng)];
}

Clock::duration SourceChurn::nextInterval()
{
	return Ms(std::uniform_int_distribution<int64_t>(options.churnInterval.low.count(),
							 options.churnInterval.high.count())(rng));
}

void SourceChurn::begin()
{
	create();
	if (!sources.empty() && !program) {
		ActivityLog::Step step(activity, "churn", "show " + label(sources.back()) + " as the program");
		expectations.programChanged(sources.back().id);
		program = sources.back().id;
		host.setProgram(sources.back().source);
	}
}

void SourceChurn::step()
{
	std::vector<Churn> choices;
	int total = 0;
	for (Churn c : options.churn) {
		// Create needs room under the limit, and Program can always run because showing nothing is
		// a valid choice. The rest need a source, which is what lets the switch below dereference
		// randomSource without a check.
		const bool possible = c == Churn::Create    ? static_cast<int>(sources.size()) < options.maxSources
				      : c == Churn::Program ? true
							    : !sources.empty();
		if (possible) {
			choices.push_back(c);
			total += weight(c);
		}
	}
	if (choices.empty())
		return;
	int pick = std::uniform_int_distribution<int>(0, total - 1)(rng);
	Churn chosen = choices.front();
	// Walks the weights until the draw is used up. If the choices are Create 2, Select 5 and
	// Program 4, the draw is 0 to 10; a draw of 6 goes to 4 after Create and to -1 after Select,
	// so Select is chosen.
	for (Churn c : choices) {
		pick -= weight(c);
		if (pick < 0) {
			chosen = c;
			break;
		}
	}
	// Counted before the action runs, so one that ends up changing nothing, or fails, is in the
	// totals too.
	done[chosen]++;
	switch (chosen) {
	case Churn::Create:
		create();
		break;
	case Churn::Destroy:
		destroy(*randomSource());
		break;
	case Churn::Select:
		select(*randomSource());
		break;
	case Churn::Latency:
		toggleLatency(*randomSource());
		break;
	case Churn::DisconnectOnInactive:
		toggleDisconnectOnInactive(*randomSource());
		break;
	case Churn::Reconnect:
		press(*randomSource(), "setting_button_connect_to_device", "Reconnect to Device");
		break;
	case Churn::Refresh:
		refresh(*randomSource());
		break;
	case Churn::Program:
		changeProgram();
		break;
	case Churn::Activity:
		toggleActivity(*randomSource());
		break;
	}
}

// Works in two stages: make sure some source is the program, then make sure that source selects a
// device. Whatever already holds is left alone, and the call counts as a Program action.
void SourceChurn::settle()
{
	done[Churn::Program]++;
	ActivityLog::Step step(activity, "churn", "calm: a device on the program");
	// An unset program equals no id, so this search then ends at the end of the list, just as for
	// an id that is not there.
	auto shown = std::find_if(sources.begin(), sources.end(), [&](const Source &s) { return s.id == program; });
	if (shown == sources.end()) {
		// Creation can fail and leave the list still empty; there is then nothing to show, and
		// this call gives up.
		if (sources.empty()) {
			create();
			if (sources.empty())
				return;
		}
		Source &s = *randomSource();
		ActivityLog::Step call(activity, "churn", "show " + label(s) + " as the program");
		expectations.programChanged(s.id);
		program = s.id;
		host.setProgram(s.source);
		// Looked up again because the earlier search found nothing and create may have moved the
		// vector's storage since.
		shown = std::find_if(sources.begin(), sources.end(), [&](const Source &x) { return x.id == program; });
	}
	if (shown->selection.kind != Selection::Kind::Device) {
		Selection device = Selection::of(std::uniform_int_distribution<int>(0, devices.size() - 1)(rng));
		Data settings(obs_data_create());
		obs_data_set_string(settings.get(), "setting_device_uuid", device.value(devices).c_str());
		shown->selection = device;
		expectations.selectionChanged(shown->id, device);
		update(*shown, label(*shown) + " selects " + device.label(devices), settings.get());
	}
}

void SourceChurn::create()
{
	// Braced initialisers are evaluated left to right, so the draws happen in a fixed order and a
	// seed repeats the same source. The id is used up even if creation fails, so no two sources
	// share a label. Disconnect-on-inactive starts on one time in four.
	Source s{nextId++,
		 nullptr,
		 randomSelection(),
		 std::uniform_int_distribution<int>(0, 1)(rng),
		 std::uniform_int_distribution<int>(0, 3)(rng) == 0,
		 false};
	// The first source is shown without a draw; once there is a program, a new source replaces it
	// half the time.
	const bool show = !program || std::uniform_int_distribution<int>(0, 1)(rng) == 0;
	char what[160];
	snprintf(what, sizeof(what), "create %s selecting %s, latency %d, disconnect-on-inactive %d", label(s).c_str(),
		 s.selection.label(devices).c_str(), s.latency, s.disconnectOnInactive);
	ActivityLog::Step step(activity, "churn", what);
	Data settings(obs_data_create());
	// An unset selection leaves the key out: the default "" applies.
	if (s.selection.kind != Selection::Kind::Unset)
		obs_data_set_string(settings.get(), "setting_device_uuid", s.selection.value(devices).c_str());
	obs_data_set_int(settings.get(), "latency", s.latency);
	obs_data_set_bool(settings.get(), "setting_disconnect_on_inactive", s.disconnectOnInactive);
	// Announced before the source exists, because it may start work while being created. The
	// failure branch below takes the announcement back.
	expectations.sourceCreated(s.id, s.selection);
	{
		ActivityLog::Step call(activity, "churn", "obs_source_create");
		s.source = host.createSource("lumavey-source", label(s), settings.get());
	}
	if (!s.source) {
		expectations.sourceDestroyed(s.id);
		failures.report("create", "obs_source_create gave no " + label(s));
		return;
	}
	sources.push_back(s);
	count = sources.size();
	if (show) {
		ActivityLog::Step call(activity, "churn", "show " + label(s) + " as the program");
		expectations.programChanged(s.id);
		program = s.id;
		host.setProgram(s.source);
	}
}

void SourceChurn::destroy(Source &s)
{
	// A copy, because the argument refers to an element of the vector and the erase below would
	// leave it pointing at another source or past the end.
	const Source gone = s;
	ActivityLog::Step step(activity, "churn", "release " + label(gone));
	sources.erase(std::find_if(sources.begin(), sources.end(), [&](const Source &x) { return x.id == gone.id; }));
	count = sources.size();
	// Undoes the extra activation while the source is still held: out of the side view first, then
	// the activation count.
	if (gone.extraActive) {
		ActivityLog::Step call(activity, "churn", "obs_source_dec_active");
		sideView.remove(gone.source);
		obs_source_dec_active(gone.source);
	}
	// With the id forgotten, the next create shows its source, and settle looks for another one.
	if (program == gone.id)
		program.reset();
	expectations.sourceDestroyed(gone.id);
	ActivityLog::Step call(activity, "churn", "obs_source_remove + obs_source_release");
	host.releaseSource(gone.source);
}

// obs_source_update merges the given keys into the source's settings, so callers pass only the key
// they change and the others keep their values.
void SourceChurn::update(Source &s, const std::string &what, obs_data_t *settings)
{
	ActivityLog::Step step(activity, "churn", what);
	ActivityLog::Step call(activity, "churn", "obs_source_update");
	obs_source_update(s.source, settings);
}

// The key is written even for an unset selection, unlike in create: an update without it would
// leave the previous device selected.
void SourceChurn::select(Source &s)
{
	s.selection = randomSelection();
	Data settings(obs_data_create());
	obs_data_set_string(settings.get(), "setting_device_uuid", s.selection.value(devices).c_str());
	expectations.selectionChanged(s.id, s.selection);
	update(s, label(s) + " selects " + s.selection.label(devices), settings.get());
}

// Flips between 0 and 1, the two values create draws from.
void SourceChurn::toggleLatency(Source &s)
{
	s.latency = 1 - s.latency;
	Data settings(obs_data_create());
	obs_data_set_int(settings.get(), "latency", s.latency);
	update(s, label(s) + " latency " + std::to_string(s.latency), settings.get());
}

void SourceChurn::toggleDisconnectOnInactive(Source &s)
{
	s.disconnectOnInactive = !s.disconnectOnInactive;
	Data settings(obs_data_create());
	obs_data_set_bool(settings.get(), "setting_disconnect_on_inactive", s.disconnectOnInactive);
	update(s, label(s) + " disconnect-on-inactive " + std::to_string(s.disconnectOnInactive), settings.get());
}

void SourceChurn::press(Source &s, const char *button, const char *text)
{
	ActivityLog::Step step(activity, "churn", label(s) + " presses \"" + text + "\"");
	Properties props;
	{
		ActivityLog::Step call(activity, "churn", "obs_source_properties");
		props.reset(obs_source_properties(s.source));
	}
	// The button belongs to the properties object, so props has to stay alive until the click
	// below has returned.
	obs_property_t *property = props ? obs_properties_get(props.get(), button) : nullptr;
	if (!property) {
		failures.report("properties", label(s) + " has no button " + button);
		return;
	}
	// Of the buttons pressed here only this one restarts the connection, so a refresh leaves the
	// expectations as they were. They are told before the click, as its effects may follow at
	// once.
	if (std::string(button) == "setting_button_connect_to_device")
		expectations.sourceRestarted(s.id);
	ActivityLog::Step call(activity, "churn", "obs_property_button_clicked");
	obs_property_button_clicked(property, s.source);
}

// The properties' device list holds "None" ("null") first, then only known
// devices, each labelled with (at least) its name or its UDID. A source still
// on the empty default ("") says so in an item of that value right after
// "None".
void SourceChurn::refresh(Source &s)
{
	press(s, "setting_refresh_devices", "Refresh Devices");
	Properties props;
	{
		ActivityLog::Step call(activity, "churn", label(s) + ": obs_source_properties");
		props.reset(obs_source_properties(s.source));
	}
	obs_property_t *list = props ? obs_properties_get(props.get(), "setting_device_uuid") : nullptr;
	if (!list) {
		failures.report("properties", label(s) + " has no device list");
		return;
	}
	const size_t n = obs_property_list_item_count(list);
	size_t placeholders = 0;
	for (size_t i = 0; i < n; ++i) {
		const char *value = obs_property_list_item_string(list, i);
		const char *itemName = obs_property_list_item_name(list, i);
		const std::string v = value ? value : "", l = itemName ? itemName : "";
		// Item 0 has to match exactly. Later items start as unknown and are accepted by the
		// placeholder test or by a match with a device below.
		bool known = i == 0 ? v == "null" && l == "None" : false;
		if (i == 1 && v.empty() && !l.empty()) {
			known = true;
			placeholders = 1;
		}
		for (int d = 0; i > 0 && d < devices.size(); ++d)
			known = known || (v == devices[d].udid && (l.find(devices[d].name) != std::string::npos ||
								   l.find(devices[d].udid) != std::string::npos));
		if (!known)
			failures.report("properties", label(s) + "'s device list item " + std::to_string(i) + " is {" +
							      l + ", " + v + "}");
	}
	// With three devices the list may have 4 items, or 5 with the placeholder. A shorter list
	// passes.
	if (n > static_cast<size_t>(devices.size()) + 1 + placeholders)
		failures.report("properties", label(s) + "'s device list has " + std::to_string(n) + " items");
}

void SourceChurn::changeProgram()
{
	// This local list hides the options member. Slot 0 stands for no program, and the sources
	// other than the current one follow, so the draw below starts at 1.
	std::vector<std::optional<int>> options{std::nullopt};
	for (const Source &s : sources)
		if (s.id != program)
			options.push_back(s.id);
	// No program one time in eight when there are sources to show.
	std::optional<int> next = options.size() > 1 && std::uniform_int_distribution<int>(0, 7)(rng) != 0
					  ? options[std::uniform_int_distribution<size_t>(1, options.size() - 1)(rng)]
					  : std::nullopt;
	// Equal only when both are unset, since the current program is never among the candidates.
	if (next == program)
		return;
	// For an unset choice this finds nothing, and the iterator is not dereferenced below.
	auto found = std::find_if(sources.begin(), sources.end(), [&](const Source &s) { return s.id == next; });
	ActivityLog::Step step(activity, "churn",
			       next ? "show " + label(*found) + " as the program" : std::string("show no program"));
	expectations.programChanged(next);
	program = next;
	host.setProgram(next ? found->source : nullptr);
}

void SourceChurn::toggleActivity(Source &s)
{
	s.extraActive = !s.extraActive;
	ActivityLog::Step step(activity, "churn",
			       label(s) + (s.extraActive ? ": obs_source_inc_active" : ": obs_source_dec_active"));
	// The source is active for as long as the side view holds it: activated before it is added,
	// removed before it is deactivated.
	if (s.extraActive) {
		obs_source_inc_active(s.source);
		sideView.add(s.source);
	} else {
		sideView.remove(s.source);
		obs_source_dec_active(s.source);
	}
}

// Newest first. Each destroy erases the element it is given, which is what ends the loop.
void SourceChurn::releaseAll()
{
	while (!sources.empty())
		destroy(sources.back());
}

uint64_t SourceChurn::total() const
{
	uint64_t n = 0;
	for (const auto &[c, count] : done)
		n += count;
	return n;
}

std::string SourceChurn::summary() const
{
	std::string list;
	for (const auto &[c, count] : done)
		list += std::string(list.empty() ? "" : ", ") + name(c) + " " + std::to_string(count);
	return "  source actions: " + std::to_string(total()) + (list.empty() ? "" : " (" + list + ")") + "\n";
}

std::string SourceChurn::status() const
{
	const size_t n = count.load();
	return std::to_string(n) + " source" + (n == 1 ? "" : "s");
}

} // namespace soak
