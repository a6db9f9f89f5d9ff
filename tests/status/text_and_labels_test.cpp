// SPDX-License-Identifier: GPL-2.0-or-later
// Placeholders in locale texts, device texts made safe to show, and the
// labels that tell devices apart.

#include "status/device_labels.hpp"
#include "status/shown_text.hpp"
#include "status/text_format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks text helpers by comparing their results with fixed expected strings. One table feeds
// formatText, which fills numbered placeholders from an argument list, and another feeds
// deviceLabels, which returns one label per device in the order of the devices. Lookups by key go
// through localText, and their expected strings repeat the exact wording, so a change of wording
// must be made here too. A failed case prints its pattern or description and the loop goes on with
// the next.
TEST(StatusText, PlaceholdersAreReplacedAndNeverReadPastTheArguments)
{
	const struct {
		const char *pattern;
		std::vector<std::string> args;
		const char *expected;
	} cases[] = {
		{"Streaming %1; %2", {"640x360", "no audio"}, "Streaming 640x360; no audio"},
		{"%2 before %1", {"a", "b"}, "b before a"},
		{"%1%1", {"x"}, "xx"},
		{"100%% sure", {}, "100% sure"},
		{"missing %3 stays empty", {"a"}, "missing  stays empty"},
		{"a lone % and %x", {"a"}, "a lone % and %x"},
		{"ends in %", {}, "ends in %"},
		{"%s is not a placeholder", {"a"}, "%s is not a placeholder"},
	};
	for (const auto &c : cases) {
		std::vector<std::string_view> views(c.args.begin(), c.args.end());
		std::string text;
		// The arguments go in as a braced list, whose length is fixed at compile time, so each
		// number of arguments needs a call of its own. The default branch passes two: a case with
		// three would compile and lose its third.
		switch (views.size()) {
		case 0:
			text = status::formatText(c.pattern, {});
			break;
		case 1:
			text = status::formatText(c.pattern, {views[0]});
			break;
		default:
			text = status::formatText(c.pattern, {views[0], views[1]});
			break;
		}
		EXPECT_EQ(text, c.expected) << c.pattern;
	}
}

TEST(StatusText, LocaleTextsComeFromTheModulesLocaleFile)
{
	EXPECT_EQ(status::localText("OBSLumavey.Status.Connecting", {"Anna's iPhone"}), "Connecting to Anna's iPhone…");
	EXPECT_EQ(status::localText("OBSLumavey.Status.NoDevice"),
		  "No iPhone or iPad is attached. Plug it in with its USB cable, unlock it and answer “Trust” on it.");
	// A key without a text shows as the key, as libobs does.
	EXPECT_EQ(status::localText("OBSLumavey.NoSuchKey"), "OBSLumavey.NoSuchKey");
}

// The tail is the last six characters of the UDID, or more when these agree. 3D4E5F01 and 9D4E5F01
// still match in their last seven characters, so eight are expected; 1234567890 and 0234567890
// match in nine, so all three devices of that name show ten.
TEST(StatusDeviceLabels, SharedNamesGetTheEndOfTheirUdid)
{
	using Devices = std::vector<status::DeviceEntry>;
	const struct {
		const char *what;
		Devices devices;
		std::vector<std::string> labels;
	} cases[] = {
		{"distinct names stay as they are",
		 {{"00008101-000A1B2C3D4E5F01", "Anna's iPhone"}, {"00008101-000A1B2C3D4E5F02", "Ben's iPad"}},
		 {"Anna's iPhone", "Ben's iPad"}},
		{"two of the same name",
		 {{"00008101-000A1B2C3D4E5F01", "iPhone"}, {"00008101-000A1B2C3D4E5F02", "iPhone"}},
		 {"iPhone (…4E5F01)", "iPhone (…4E5F02)"}},
		{"ends that agree in six characters get longer",
		 {{"00008101-000A1B2C3D4E5F01", "iPhone"}, {"00008101-000A1B2C9D4E5F01", "iPhone"}},
		 {"iPhone (…3D4E5F01)", "iPhone (…9D4E5F01)"}},
		{"only the devices that share a name",
		 {{"00008101-000A1B2C3D4E5F01", "iPhone"},
		  {"00008101-000A1B2C3D4E5F02", "iPad"},
		  {"00008101-000A1B2C3D4E5F03", "iPhone"}},
		 {"iPhone (…4E5F01)", "iPad", "iPhone (…4E5F03)"}},
		{"three of a name take the length that the closest two need",
		 {{"ABCD1234567890", "iPhone"}, {"ABCD0234567890", "iPhone"}, {"ABCD9999999999", "iPhone"}},
		 {"iPhone (…1234567890)", "iPhone (…0234567890)", "iPhone (…9999999999)"}},
		{"short UDIDs are shown whole",
		 {{"abc", "iPhone"}, {"abd", "iPhone"}},
		 {"iPhone (…abc)", "iPhone (…abd)"}},
		{"devices without a name are listed by their UDID already",
		 {{"00008101-000A1B2C3D4E5F01", "00008101-000A1B2C3D4E5F01"},
		  {"00008101-000A1B2C3D4E5F02", "00008101-000A1B2C3D4E5F02"}},
		 {"00008101-000A1B2C3D4E5F01", "00008101-000A1B2C3D4E5F02"}},
		{"no devices", {}, {}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(status::deviceLabels(c.devices), c.labels) << c.what;
}

// What a device sends as its name or UDID, as it is shown and logged: no
// control character (a newline would start a forged log line, an escape
// would move a terminal's cursor), no byte that is not UTF-8, at most 64
// characters.
TEST(StatusShownText, ControlCharactersAndInvalidUtf8NeverGetThrough)
{
	const std::string x64(64, 'x');
	const std::string x63(63, 'x');
	const struct {
		const char *what;
		std::string raw;
		std::string name; // shownName
		std::string udid; // shownUdid
	} cases[] = {
		{"plain text stays", "Anna's iPhone", "Anna's iPhone", "Anna's iPhone"},
		{"UTF-8 stays", "Zoë’s iPhone 📱", "Zoë’s iPhone 📱", "Zoë’s iPhone 📱"},
		{"a newline and a forged log line", "a\n[   1.000 libobs error] FAKE",
		 "a\uFFFD[   1.000 libobs error] FAKE", "a\\x0a[   1.000 libobs error] FAKE"},
		{"carriage return, tab, BEL", "a\r\tb\a", "a\uFFFD\uFFFDb\uFFFD", "a\\x0d\\x09b\\x07"},
		{"an ANSI escape", "\x1b[31mred", "\uFFFD[31mred", "\\x1b[31mred"},
		{"DEL", "a\x7f", "a\uFFFD", "a\\x7f"},
		{"C1 controls (NEL, CSI)",
		 "a\xc2\x85"
		 "b\xc2\x9b",
		 "a\uFFFDb\uFFFD", "a\\xc2\\x85b\\xc2\\x9b"},
		{"a NUL", std::string("a\0b", 3), "a\uFFFDb", "a\\x00b"},
		{"a byte that starts nothing",
		 "a\xff"
		 "b",
		 "a\uFFFDb", "a\\xffb"},
		{"a sequence cut short", "a\xe2\x80", "a\uFFFD\uFFFD", "a\\xe2\\x80"},
		{"an overlong slash", "\xc0\xaf", "\uFFFD\uFFFD", "\\xc0\\xaf"},
		{"a UTF-16 surrogate", "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD", "\\xed\\xa0\\x80"},
		{"past U+10FFFF", "\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD", "\\xf4\\x90\\x80\\x80"},
		{"a backslash is escaped in a UDID only", "a\\x41", "a\\x41", "a\\\\x41"},
		{"64 characters are shown whole", x64, x64, x64},
		{"65 are cut to 63 and the ellipsis", x64 + "y", x63 + "…", x63 + "…"},
		{"empty stays empty", "", "", ""},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(status::shownName(c.raw), c.name) << c.what;
		EXPECT_EQ(status::shownUdid(c.raw), c.udid) << c.what;
	}

	// 64 two-byte characters are 128 bytes and shown whole; an escape
	// counts four characters and is not split by the cut.
	std::string umlauts;
	for (int i = 0; i < 64; i++)
		umlauts += "ü";
	EXPECT_EQ(status::shownName(umlauts), umlauts);
	EXPECT_EQ(status::shownUdid(std::string(62, 'x') + "\n"), std::string(62, 'x') + "…");
	EXPECT_EQ(status::shownUdid(std::string(60, 'x') + "\n"), std::string(60, 'x') + "\\x0a");

	// A 64 KiB name of control characters and invalid bytes: 64 characters shown.
	std::string huge;
	for (size_t i = 0; i < 64 * 1024; i++)
		huge += static_cast<char>(i % 3 == 0 ? '\n' : i % 3 == 1 ? '\xff' : 'A');
	for (const std::string &shown : {status::shownName(huge), status::shownUdid(huge)}) {
		EXPECT_LE(shown.size(), 64u * 4);
		EXPECT_TRUE(status::isValidUtf8(shown));
		EXPECT_EQ(shown.find_first_of(std::string("\n\r\x1b\0", 4)), std::string::npos);
		EXPECT_EQ(shown.substr(shown.size() - 3), "…");
	}
}

TEST(StatusShownText, ANameThatSaysNothingIsNotUsable)
{
	const struct {
		std::string raw;
		bool usable;
	} cases[] = {
		{"iPhone", true},
		{"", false},
		{"   ", false},
		{"\n\r\t", false},
		{std::string("\0\0", 2), false},
		{"\xff\xfe", false},
		{" \x1b ", false},
		{"\x1b[0m", true},
		{"é", true},
	};
	for (const auto &c : cases)
		EXPECT_EQ(status::isUsableName(status::shownName(c.raw)), c.usable) << c.raw;
}

TEST(StatusShownText, Utf8IsToldFromWhatIsNot)
{
	const struct {
		std::string text;
		bool valid;
	} cases[] = {
		{"", true},
		{"00008101-000A1B2C3D4E5F01", true},
		{"ü€📱", true},
		{std::string("a\0b", 3), true},
		{"\xff", false},
		{"\xc3", false},
		{"\xc0\x80", false},
		{"\xed\xbf\xbf", false},
		{"\xf5\x80\x80\x80", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(status::isValidUtf8(c.text), c.valid) << c.text;
}

// The list among every device seen: a device that shares a name with
// another, attached or not, keeps the end of its UDID; one whose name could
// not be read yet says that it waits for "Trust"; names are compared as shown.
TEST(StatusDeviceLabels, NamesAreToldApartAmongAttachedAndKnownDevices)
{
	using Devices = std::vector<status::DeviceEntry>;
	const std::string udidA = "00008101-000A1B2C3D4E5F01";
	const std::string udidB = "00008101-000A1B2C3D4E5F02";
	const struct {
		const char *what;
		Devices listed;
		Devices known;
		std::vector<std::string> labels;
	} cases[] = {
		{"the other iPhone unplugged: the one left keeps its end",
		 {{udidA, "iPhone"}},
		 {{udidA, "iPhone"}, {udidB, "iPhone"}},
		 {"iPhone (…4E5F01)"}},
		{"a known device of another name changes nothing", {{udidA, "iPhone"}}, {{udidB, "iPad"}}, {"iPhone"}},
		{"a known device without a name shares none",
		 {{udidA, udidA, false}, {udidB, "iPhone"}},
		 {{"00008101-000A1B2C3D4E5F03", "00008101-000A1B2C3D4E5F03", false}},
		 {udidA + " (waiting for Trust)", "iPhone"}},
		{"a device without a name, beside a known one with a name",
		 {{udidA, udidA, false}},
		 {{udidB, "iPhone"}},
		 {udidA + " (waiting for Trust)"}},
		{"names that differ only in control characters look the same",
		 {{udidA, "iPhone\n"}, {udidB, "iPhone\r"}},
		 {},
		 {"iPhone\uFFFD (…4E5F01)", "iPhone\uFFFD (…4E5F02)"}},
		{"an empty or unusable name shows the UDID", {{udidA, ""}, {udidB, "\x1b\x07"}}, {}, {udidA, udidB}},
		{"a UDID that is not UTF-8, without a name",
		 {{"bad\xff\nudid", "bad\xff\nudid", false}},
		 {},
		 {"bad\\xff\\x0audid (waiting for Trust)"}},
		{"two UDIDs whose ends differ only in a byte that is not UTF-8",
		 {{"0000000000-\xfe", "iPhone"}, {"0000000000-\xff", "iPhone"}},
		 {},
		 {"iPhone (…0000-\\xfe)", "iPhone (…0000-\\xff)"}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(status::deviceLabels(c.listed, c.known), c.labels) << c.what;

	// The item of a chosen device that is not attached, and the status, call
	// it the same way as the list did.
	const Devices known = {{udidA, "iPhone"}, {udidB, "iPhone"}};
	EXPECT_EQ(status::deviceName({udidB, "iPhone"}, known, status::LabelPatterns::local()), "iPhone (…4E5F02)");
	EXPECT_EQ(status::deviceName({udidB, udidB, false}, known, status::LabelPatterns::local()), udidB);
}

} // namespace
