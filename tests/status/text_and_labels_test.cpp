// SPDX-License-Identifier: GPL-2.0-or-later
// Placeholders in locale texts, and the labels that tell devices apart.

#include "status/device_labels.hpp"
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

} // namespace
