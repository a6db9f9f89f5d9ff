// SPDX-License-Identifier: GPL-2.0-or-later
// What a device sends about itself, in the real libobs (the OBS test host,
// under X) through the real libusbmuxd and libimobiledevice: names and UDIDs
// as a hostile or broken device sends them (a NUL, control characters and
// escapes, 64 KiB, nothing, bytes that are not UTF-8, in XML and in binary
// plists) leave the host running, the device listed and streaming, and
// reach the list, the status line, the OBS log and standard output only made
// safe; a UDID that is not UTF-8 survives a save and a load of the scene;
// devices of the same name are told apart attached or not; a device whose
// name cannot be read yet says that it waits for "Trust".

#include "module_test.hpp"

#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <obs.h>

using namespace std::chrono_literals;

namespace {

using namespace plugintest;

const StreamLook kLook{.bitrateKbps = 1000};
// The device list's next poll, a name lookup, the status round's look, and
// a loaded machine.
constexpr auto kTimeout = 8s;
const std::string kStreaming = "Streaming 640x360";
const std::string kStatusPrefix = "[obs-lumavey-plugin] 'camera': ";

std::string portRefusedText(const std::string &device)
{
	return device + " is attached, but its camera app is not answering. Open the companion app on the device and "
			"keep it in front.";
}

// Whether a text could start or fake a line, or move a terminal's cursor:
// a control character (C0, DEL, C1) or a byte that is not part of UTF-8.
std::optional<std::string> unsafeIn(const std::string &text)
{
	for (size_t i = 0; i < text.size();) {
		const auto b = static_cast<uint8_t>(text[i]);
		if (b < 0x20 || b == 0x7F)
			return "control character " + std::to_string(b) + " at " + std::to_string(i);
		size_t length = b < 0x80                 ? 1
				: b >= 0xC2 && b <= 0xDF ? 2
				: b >= 0xE0 && b <= 0xEF ? 3
				: b >= 0xF0 && b <= 0xF4 ? 4
							 : 0;
		if (length == 0 || i + length > text.size())
			return "a byte that is not UTF-8 at " + std::to_string(i);
		for (size_t k = 1; k < length; k++) {
			if ((static_cast<uint8_t>(text[i + k]) & 0xC0) != 0x80)
				return "a byte that is not UTF-8 at " + std::to_string(i + k);
		}
		if (length == 2 && b == 0xC2 && static_cast<uint8_t>(text[i + 1]) < 0xA0)
			return "a C1 control at " + std::to_string(i);
		i += length;
	}
	return std::nullopt;
}

class DeviceTextTest : public ModuleTest {
protected:
	static std::string statusText(obs_source_t *source)
	{
		ObsProperties props(obs_source_properties(source));
		obs_property_t *line = obs_properties_get(props.get(), "status");
		return line ? obs_property_description(line) : "";
	}

	static ::testing::AssertionResult showsStatus(obs_source_t *source, const std::string &expected,
						      std::chrono::milliseconds timeout = kTimeout)
	{
		std::string last;
		if (testsupport::waitUntil(
			    [&] {
				    last = statusText(source);
				    return last.rfind(expected, 0) == 0;
			    },
			    timeout))
			return ::testing::AssertionSuccess();
		return ::testing::AssertionFailure()
		       << "the status shows \"" << last << "\", not \"" << expected << "\"";
	}

	static ::testing::AssertionResult lists(obs_source_t *source, const std::vector<ListItem> &expected,
						std::chrono::milliseconds timeout = kTimeout)
	{
		if (testsupport::waitUntil([&] { return deviceItems(source) == expected; }, timeout))
			return ::testing::AssertionSuccess();
		::testing::AssertionResult failure = ::testing::AssertionFailure();
		failure << "the device list shows";
		for (const auto &item : deviceItems(source))
			failure << " {" << item.name << ", " << item.value << "}";
		return failure;
	}

	// Whether a status line of the source tells this (the log joins what
	// happens within a second into one line).
	bool logged(const std::string &text) const
	{
		return testsupport::waitUntil(
			[&] {
				for (const auto &line : log.lines()) {
					if (line.text.rfind(kStatusPrefix, 0) == 0 &&
					    line.text.find(text, kStatusPrefix.size()) != std::string::npos)
						return true;
				}
				return false;
			},
			kTimeout);
	}

	// No line of the module in the log, and no line of standard output,
	// carries anything that could fake a line of its own or drive a
	// terminal, and no line starts with what a device tried to put at the
	// start of one. (libobs's own lines hold newlines and tabs of their own.)
	void expectNoForgedLine(const std::string &forged)
	{
		for (const auto &line : log.lines()) {
			const bool ours = line.text.rfind("[obs-lumavey-plugin]", 0) == 0;
			if (!ours && line.text.find(forged) != std::string::npos)
				ADD_FAILURE() << "forged log line: " << line.text;
			if (auto unsafe = unsafeIn(line.text); ours && unsafe)
				ADD_FAILURE() << "log line with " << *unsafe << ": " << line.text;
		}
		for (std::string line : out.lines()) {
			if (line.rfind(forged, 0) == 0)
				ADD_FAILURE() << "forged output line: " << line;
			// Tabs indent lines that libobs and the encoders write.
			std::replace(line.begin(), line.end(), '\t', ' ');
			if (auto unsafe = unsafeIn(line))
				ADD_FAILURE() << "output line with " << *unsafe;
		}
	}
};

// ---------------------------------------------------------------------------
// Names

struct NameCase {
	const char *what;
	std::string name;
	devicesim::PlistFormat format;
	std::string shown; // in the list, the status and the log
	bool byUdid;       // the name says nothing: shown as the UDID, logged as the UDID alone
	// What follows a NUL is libplist's to read: version 2.2 cuts a binary
	// string there and keeps an XML one's length with the rest zeroed. The
	// label starts with `shown`, and the status and the log call the
	// device as the list does.
	bool upToNul = false;
};

std::ostream &operator<<(std::ostream &out, const NameCase &c)
{
	return out << c.what;
}

const std::string kFake = "[   1.000 libobs error] FAKELOG injected line";

const NameCase kNameCases[] = {
	{"NulInXml", std::string("Anna\0\nFAKELOG", 13), devicesim::PlistFormat::Xml, "Anna", false, true},
	{"NulInBinary", std::string("Anna\0\nFAKELOG", 13), devicesim::PlistFormat::Binary, "Anna", false, true},
	{"NewlineAndAForgedLine", "iPhone\n" + kFake + "\r\n" + kFake, devicesim::PlistFormat::Xml,
	 "iPhone\uFFFD" + kFake + "\uFFFD\uFFFD[   1.000…", false},
	{"EscapesAndBell", "\x1b[2J\x1b[31mRed\x07 \x1b]0;title\x07\x7f\xc2\x9b", devicesim::PlistFormat::Binary,
	 "\uFFFD[2J\uFFFD[31mRed\uFFFD \uFFFD]0;title\uFFFD\uFFFD\uFFFD", false},
	{"SixtyFourKilobytes", std::string(64 * 1024, 'N'), devicesim::PlistFormat::Xml, std::string(63, 'N') + "…",
	 false},
	{"Empty", "", devicesim::PlistFormat::Xml, kUdidA, true},
	{"OnlyControlCharacters", "\n\n\x1b", devicesim::PlistFormat::Xml, kUdidA, true},
	{"NotUtf8", "Caf\xe9 \xff\xfe iPhone", devicesim::PlistFormat::Binary, "Caf\uFFFD \uFFFD\uFFFD iPhone", false},
};

class DeviceNames : public DeviceTextTest, public ::testing::WithParamInterface<NameCase> {};

// The device is listed and streams; its name is shown and logged made safe,
// and no line of the log or the console is forged.
TEST_P(DeviceNames, AreShownAndLoggedOnlyMadeSafe)
{
	const NameCase &c = GetParam();
	devicesim::DeviceConfig device = deviceConfig(kUdidA, c.name, kLook);
	device.nameFormat = c.format;
	sim.attach(device);
	obs_source_t *source = create(makeSettings(kUdidA));
	ASSERT_NE(source, nullptr);
	host->setProgram(source);

	std::string shown = c.shown;
	if (c.upToNul) {
		// Once listed by its name (before, by its UDID).
		ASSERT_TRUE(testsupport::waitUntil(
			[&] {
				const auto items = deviceItems(source);
				return items.size() == 2 && items[1].name.rfind(c.shown, 0) == 0;
			},
			kTimeout))
			<< deviceItems(source).back().name;
		shown = deviceItems(source)[1].name;
		EXPECT_EQ(unsafeIn(shown), std::nullopt) << shown;
	}
	EXPECT_TRUE(lists(source, {{"None", "null"}, {shown, kUdidA}}));
	EXPECT_TRUE(showsStatus(source, kStreaming));
	EXPECT_TRUE(waitForFreshPattern(kTimeout).has_value()) << "no picture";
	const std::string logName = c.byUdid ? kUdidA : shown + " (" + kUdidA + ")";
	EXPECT_TRUE(logged("device chosen: " + logName));

	// A status line that names the device.
	sim.setPortRefused(kUdidA, devicesim::kAppPort, true);
	sim.closeStreams(kUdidA);
	EXPECT_TRUE(showsStatus(source, portRefusedText(shown)));
	EXPECT_LE(statusText(source).size(), 400u);
	EXPECT_TRUE(logged(logName + " is attached, but its app is not answering on port 2345"));

	expectNoForgedLine("[   1.000 libobs error] FAKELOG");
}

INSTANTIATE_TEST_SUITE_P(PluginDeviceText, DeviceNames, ::testing::ValuesIn(kNameCases),
			 [](const auto &info) { return std::string(info.param.what); });

// ---------------------------------------------------------------------------
// UDIDs

struct UdidCase {
	const char *what;
	std::string udid; // at most 43 bytes, as usbmuxd's record holds them
	std::string shown;
};

std::ostream &operator<<(std::ostream &out, const UdidCase &c)
{
	return out << c.what;
}

const UdidCase kUdidCases[] = {
	{"ANewline", "0000\nFAKELOG injected-udid", "0000\\x0aFAKELOG injected-udid"},
	{"Escapes", "\x1b[2J\x1b[31mUDID\x07-0001", "\\x1b[2J\\x1b[31mUDID\\x07-0001"},
	{"NotUtf8", "UDID-\xff\xfe-0002\xc3", "UDID-\\xff\\xfe-0002\\xc3"},
};

class DeviceUdids : public DeviceTextTest, public ::testing::WithParamInterface<UdidCase> {};

// The UDID goes to the console and the log escaped, and stays the device's
// key byte for byte: the single device is chosen by itself and streams.
TEST_P(DeviceUdids, AreWrittenEscapedAndStayTheKey)
{
	const UdidCase &c = GetParam();
	sim.attach(deviceConfig(c.udid, "iPhone", kLook));
	obs_source_t *source = create(makeSettings("null"));
	ASSERT_NE(source, nullptr);
	host->setProgram(source);

	EXPECT_TRUE(showsStatus(source, kStreaming));
	EXPECT_TRUE(waitForFreshPattern(kTimeout).has_value()) << "no picture";
	const std::vector<ListItem> items = deviceItems(source);
	ASSERT_EQ(items.size(), 2u);
	EXPECT_EQ(items[1].name, "iPhone");
	EXPECT_TRUE(logged("device chosen: iPhone (" + c.shown + ")"));
	EXPECT_TRUE(testsupport::waitUntil([&] { return out.count("Did Add device " + c.shown) == 1; }, kTimeout))
		<< out.text();

	sim.detach(c.udid);
	EXPECT_TRUE(testsupport::waitUntil([&] { return out.count("Did Remove device " + c.shown) == 1; }, kTimeout));
	EXPECT_TRUE(showsStatus(source, "iPhone is not attached."));
	expectNoForgedLine("FAKELOG");
}

INSTANTIATE_TEST_SUITE_P(PluginDeviceText, DeviceUdids, ::testing::ValuesIn(kUdidCases),
			 [](const auto &info) { return std::string(info.param.what); });

using PluginDeviceText = DeviceTextTest;

// OBS keeps settings as JSON, which has no room for bytes that are not
// UTF-8: such a UDID is stored in a form of its own and comes back from a
// saved scene, and the source made from it shows the device again.
TEST_F(PluginDeviceText, AUdidThatIsNotUtf8SurvivesSaveAndLoad)
{
	const std::string udid = "00008101-\xff\xfe-not-utf8";
	sim.attach(deviceConfig(udid, "iPhone", kLook));
	obs_source_t *first = create(makeSettings("null"));
	ASSERT_NE(first, nullptr);
	ASSERT_TRUE(showsStatus(first, kStreaming));
	ASSERT_TRUE(testsupport::waitUntil([&] { return savedUuid(first) != "null"; }, kTimeout));

	ObsData saved(obs_save_source(first));
	const std::string json = obs_data_get_json(saved.get());
	host->releaseSource(first);
	ObsData loaded(obs_data_create_from_json(json.c_str()));
	ASSERT_NE(loaded, nullptr) << json;
	ObsData settings(obs_data_get_obj(loaded.get(), "settings"));
	ASSERT_NE(settings, nullptr) << json;
	const std::string stored = obs_data_get_string(settings.get(), "setting_device_uuid");
	EXPECT_NE(stored, "") << json;

	obs_source_t *again = create(settings);
	ASSERT_NE(again, nullptr);
	host->setProgram(again);
	EXPECT_TRUE(showsStatus(again, kStreaming));
	EXPECT_TRUE(waitForFreshPattern(kTimeout).has_value()) << "no picture from the loaded source";
	// The list offers the device under the value that was stored, so that
	// choosing it again in the properties stores the same.
	EXPECT_TRUE(lists(again, {{"None", "null"}, {"iPhone", stored}}));
	EXPECT_EQ(savedUuid(again), stored);
}

// A UDID of a device's is stored as it is (saved scenes keep working); one
// that looks like the stored form is stored in that form too, so that it
// comes back as itself.
TEST_F(PluginDeviceText, AUdidIsStoredAsItIsUnlessItLooksLikeTheStoredForm)
{
	const std::string lookalike = "udid-bytes:ff";
	sim.attach(deviceConfig(kUdidA, "Anna's iPhone", kLook));
	sim.attach(deviceConfig(lookalike, "Ben's iPad", kLook));
	obs_source_t *source = create(makeSettings(kUdidA));
	ASSERT_NE(source, nullptr);
	const std::string stored = "udid-bytes:756469642d62797465733a6666";
	EXPECT_TRUE(lists(source, {{"None", "null"}, {"Anna's iPhone", kUdidA}, {"Ben's iPad", stored}}));
	EXPECT_TRUE(showsStatus(source, kStreaming));
	EXPECT_EQ(savedUuid(source), kUdidA);

	// Chosen in the list, and made again from the saved scene.
	PluginHost::update(source, makeSettings(stored));
	EXPECT_TRUE(testsupport::waitUntil([&] { return sim.openSessions(lookalike) == 1; }, kTimeout));
	ObsData saved(obs_save_source(source));
	const std::string json = obs_data_get_json(saved.get());
	host->releaseSource(source);
	ObsData loaded(obs_data_create_from_json(json.c_str()));
	ASSERT_NE(loaded, nullptr) << json;
	ObsData settings(obs_data_get_obj(loaded.get(), "settings"));
	obs_source_t *again = create(settings);
	ASSERT_NE(again, nullptr);
	EXPECT_TRUE(showsStatus(again, kStreaming));
	EXPECT_TRUE(testsupport::waitUntil([&] { return sim.openSessions(lookalike) == 1; }, kTimeout));
	EXPECT_EQ(sim.openSessions(kUdidA), 0u);
}

// ---------------------------------------------------------------------------
// Labels

// Two iPhones, one unplugged: both keep the end of their UDID, in the list
// and in the status, and in either order.
TEST_F(PluginDeviceText, SameNamedDevicesKeepTheirUdidEndWhenOneIsUnplugged)
{
	sim.attach(deviceConfig(kUdidA, "iPhone", kLook));
	sim.attach(deviceConfig(kUdidB, "iPhone", kLook));
	obs_source_t *source = create(makeSettings(kUdidB));
	ASSERT_NE(source, nullptr);
	host->setProgram(source);
	ASSERT_TRUE(lists(source, {{"None", "null"}, {"iPhone (…4E5F01)", kUdidA}, {"iPhone (…4E5F02)", kUdidB}}));
	ASSERT_TRUE(showsStatus(source, kStreaming));

	sim.detach(kUdidB);
	EXPECT_TRUE(lists(
		source, {{"None", "null"}, {"iPhone (…4E5F01)", kUdidA}, {"iPhone (…4E5F02) (not attached)", kUdidB}}));
	EXPECT_TRUE(showsStatus(source, "iPhone (…4E5F02) is not attached."));

	// The one still attached is chosen; the other is only known now.
	PluginHost::update(source, makeSettings(kUdidA));
	EXPECT_TRUE(lists(source, {{"None", "null"}, {"iPhone (…4E5F01)", kUdidA}}));
	EXPECT_TRUE(showsStatus(source, kStreaming));
	sim.setPortRefused(kUdidA, devicesim::kAppPort, true);
	sim.closeStreams(kUdidA);
	EXPECT_TRUE(showsStatus(source, portRefusedText("iPhone (…4E5F01)")));
}

// A device that has not been told to trust this computer: its name cannot be
// read and its app not reached. Listed as waiting for "Trust", and the status
// says what to do; once trusted, by its name and streaming.
TEST_F(PluginDeviceText, ADeviceWaitingForTrustSaysSo)
{
	sim.attach(deviceConfig(kUdidA, "Anna's iPhone", kLook));
	sim.setNameReply(kUdidA, devicesim::NameReply::Error);
	sim.setPortRefused(kUdidA, devicesim::kAppPort, true);
	obs_source_t *source = create(makeSettings(kUdidA));
	ASSERT_NE(source, nullptr);
	host->setProgram(source);
	EXPECT_TRUE(lists(source, {{"None", "null"}, {kUdidA + " (waiting for Trust)", kUdidA}}));
	EXPECT_TRUE(showsStatus(source, kUdidA + " is attached, but its name cannot be read yet. Unlock it and tap "
						 "“Trust” when it asks whether to trust this computer."));
	EXPECT_TRUE(logged(kUdidA + " is attached, but its name cannot be read"));

	sim.setNameReply(kUdidA, devicesim::NameReply::Name);
	sim.setPortRefused(kUdidA, devicesim::kAppPort, false);
	// The name lookup is retried, the pause doubling from a second.
	EXPECT_TRUE(lists(source, {{"None", "null"}, {"Anna's iPhone", kUdidA}}, 30s));
	EXPECT_TRUE(showsStatus(source, kStreaming));
}

// Plugged in again, a device is listed before its name has been read again.
// While that lookup may still answer, the status does not ask the user to
// tap "Trust" on a device trusted a moment ago; once it has failed, it does.
TEST_F(PluginDeviceText, AReattachedDeviceIsNotSaidToWaitForTrustWhileItsNameIsRead)
{
	sim.attach(deviceConfig(kUdidA, "Anna's iPhone", kLook));
	obs_source_t *source = create(makeSettings(kUdidA));
	ASSERT_NE(source, nullptr);
	host->setProgram(source);
	ASSERT_TRUE(showsStatus(source, kStreaming));
	sim.detach(kUdidA);
	ASSERT_TRUE(showsStatus(source, "Anna's iPhone is not attached."));

	sim.setNameReply(kUdidA, devicesim::NameReply::NoReply);
	sim.setPortRefused(kUdidA, devicesim::kAppPort, true);
	// The lookup starts after the reattach and waits 2 s for lockdown's
	// answer: until 1.5 s after the reattach it has not had its time, however
	// late this thread sees the device listed.
	const auto until = std::chrono::steady_clock::now() + 1500ms;
	ASSERT_NE(sim.reattach(kUdidA), 0u);
	ASSERT_TRUE(testsupport::waitUntil([&] { return out.count("Did Add device " + kUdidA) == 2; }, kTimeout));
	while (std::chrono::steady_clock::now() < until) {
		// (The text for a device not attached also names "Trust".)
		const std::string shown = statusText(source);
		ASSERT_EQ(shown.find("name cannot be read"), std::string::npos) << shown;
		std::this_thread::sleep_for(50ms);
	}
	EXPECT_TRUE(showsStatus(source, kUdidA + " is attached, but its name cannot be read yet."));
}

} // namespace
