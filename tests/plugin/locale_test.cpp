// SPDX-License-Identifier: GPL-2.0-or-later
// The module's locale files: each one is complete and well formed against
// en-US, and the built module, loaded into the real libobs, shows its texts
// (the source's name, every label of the properties, the status line) in the
// locale that OBS is set to.

#include "module_test.hpp"

#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <obs.h>

using namespace std::chrono_literals;

namespace {

using namespace plugintest;

const std::filesystem::path kLocaleDir = std::filesystem::path(LUMAVEY_MODULE_DATA_PATH) / "locale";

// The languages most OBS users run OBS in; each must have a file.
const char *const kRequiredLocales[] = {"de-DE", "es-ES", "fr-FR", "it-IT", "pt-BR", "pt-PT", "ru-RU", "uk-UA", "pl-PL",
					"nl-NL", "tr-TR", "sv-SE", "cs-CZ", "ja-JP", "ko-KR", "zh-CN", "zh-TW"};

std::string readFile(const std::filesystem::path &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

// Where the bytes stop being UTF-8 (overlong forms, surrogates and code
// points past U+10FFFF included), or npos.
size_t invalidUtf8At(const std::string &bytes)
{
	const auto *s = reinterpret_cast<const unsigned char *>(bytes.data());
	const size_t n = bytes.size();
	size_t i = 0;
	while (i < n) {
		const unsigned char c = s[i];
		size_t length = 0;
		uint32_t min = 0, cp = 0;
		if (c < 0x80) {
			i++;
			continue;
		} else if ((c & 0xE0) == 0xC0) {
			length = 2, min = 0x80, cp = c & 0x1F;
		} else if ((c & 0xF0) == 0xE0) {
			length = 3, min = 0x800, cp = c & 0x0F;
		} else if ((c & 0xF8) == 0xF0) {
			length = 4, min = 0x10000, cp = c & 0x07;
		} else {
			return i;
		}
		if (i + length > n)
			return i;
		for (size_t k = 1; k < length; k++) {
			if ((s[i + k] & 0xC0) != 0x80)
				return i;
			cp = (cp << 6) | (s[i + k] & 0x3F);
		}
		if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
			return i;
		i += length;
	}
	return std::string::npos;
}

struct LocaleFile {
	std::string name;                         // "de-DE"
	std::map<std::string, std::string> texts; // key to text, quotes removed
	std::vector<std::string> faults;          // what is wrong with its lines
};

// Reads a file in the form libobs's text lookup reads: key="text" per line;
// blank lines and lines starting with '#' or ';' are left alone.
LocaleFile readLocale(const std::filesystem::path &path)
{
	LocaleFile file;
	file.name = path.stem().string();
	const std::string bytes = readFile(path);
	if (const size_t at = invalidUtf8At(bytes); at != std::string::npos) {
		file.faults.push_back("not UTF-8 at byte " + std::to_string(at));
		return file;
	}
	if (bytes.rfind("\xEF\xBB\xBF", 0) == 0)
		file.faults.push_back("starts with a byte order mark");
	std::istringstream lines(bytes);
	std::string line;
	int number = 0;
	while (std::getline(lines, line)) {
		number++;
		const std::string where = "line " + std::to_string(number) + ": ";
		if (!line.empty() && line.back() == '\r')
			file.faults.push_back(where + "ends in a carriage return");
		if (line.empty() || line[0] == '#' || line[0] == ';')
			continue;
		const size_t eq = line.find('=');
		if (eq == std::string::npos || eq == 0) {
			file.faults.push_back(where + "is not key=\"text\"");
			continue;
		}
		const std::string key = line.substr(0, eq);
		const std::string value = line.substr(eq + 1);
		if (value.size() < 2 || value.front() != '"' || value.back() != '"' ||
		    value.find('"', 1) != value.size() - 1) {
			file.faults.push_back(where + key + " is not one quoted text");
			continue;
		}
		if (!file.texts.emplace(key, value.substr(1, value.size() - 2)).second)
			file.faults.push_back(where + key + " given twice");
	}
	return file;
}

// The placeholders of a text (%1 to %9), each as often as it occurs; "%%" is
// a percent sign.
std::multiset<std::string> placeholders(const std::string &text)
{
	std::multiset<std::string> found;
	for (size_t i = 0; i + 1 < text.size(); i++) {
		if (text[i] != '%')
			continue;
		if (text[i + 1] == '%') {
			i++;
		} else if (text[i + 1] >= '1' && text[i + 1] <= '9') {
			found.insert(text.substr(i, 2));
			i++;
		}
	}
	return found;
}

std::vector<LocaleFile> translations()
{
	std::vector<LocaleFile> files;
	for (const auto &entry : std::filesystem::directory_iterator(kLocaleDir)) {
		if (entry.path().extension() == ".ini" && entry.path().stem() != "en-US")
			files.push_back(readLocale(entry.path()));
	}
	std::sort(files.begin(), files.end(), [](const LocaleFile &a, const LocaleFile &b) { return a.name < b.name; });
	return files;
}

TEST(LocaleFiles, EveryFileHasEveryKeyWithTheSamePlaceholders)
{
	const LocaleFile english = readLocale(kLocaleDir / "en-US.ini");
	EXPECT_EQ(english.faults, std::vector<std::string>{});
	ASSERT_FALSE(english.texts.empty());

	const std::vector<LocaleFile> files = translations();
	for (const char *required : kRequiredLocales) {
		EXPECT_TRUE(std::any_of(files.begin(), files.end(),
					[&](const LocaleFile &file) { return file.name == required; }))
			<< "no locale file for " << required;
	}

	for (const LocaleFile &file : files) {
		SCOPED_TRACE(file.name);
		EXPECT_EQ(file.faults, std::vector<std::string>{});
		for (const auto &[key, text] : english.texts) {
			const auto found = file.texts.find(key);
			if (found == file.texts.end()) {
				ADD_FAILURE() << "missing " << key;
				continue;
			}
			EXPECT_EQ(placeholders(found->second), placeholders(text)) << key << ": " << found->second;
			EXPECT_FALSE(found->second.empty()) << key;
		}
		for (const auto &[key, text] : file.texts)
			EXPECT_TRUE(english.texts.count(key)) << "unknown key " << key;
	}
}

// The checks above on files that are wrong in one way each, so that a fault
// in a real file cannot pass unseen.
TEST(LocaleFiles, ReaderFindsEachFault)
{
	const auto dir = std::filesystem::temp_directory_path() / ("lumavey-locale-" + std::to_string(getpid()));
	std::filesystem::create_directories(dir);
	struct Case {
		const char *what;
		std::string bytes;
		const char *fault; // the start of the fault expected
	};
	const Case cases[] = {
		{"Latin-1 byte", "OBSLumavey.Title=\"Kamera f\xFCr iOS\"\n", "not UTF-8 at byte 26"},
		{"overlong slash", "OBSLumavey.Title=\"a\xC0\xAF\"\n", "not UTF-8 at byte 19"},
		{"cut sequence", "OBSLumavey.Title=\"\xE3\x82\"\n", "not UTF-8 at byte 18"},
		{"surrogate", "OBSLumavey.Title=\"\xED\xA0\x80\"\n", "not UTF-8 at byte 18"},
		{"no quotes", "OBSLumavey.Title=Kamera\n", "line 1: OBSLumavey.Title is not one quoted text"},
		{"inner quote", "OBSLumavey.Title=\"a\"b\"\n", "line 1: OBSLumavey.Title is not one quoted text"},
		{"no key", "just words\n", "line 1: is not key"},
		{"twice", "A=\"x\"\nA=\"y\"\n", "line 2: A given twice"},
		{"CRLF", "A=\"x\"\r\n", "line 1: ends in a carriage return"},
		{"BOM",
		 "\xEF\xBB\xBF"
		 "A=\"x\"\n",
		 "starts with a byte order mark"},
	};
	for (const Case &c : cases) {
		const auto path = dir / "xx-XX.ini";
		std::ofstream(path, std::ios::binary) << c.bytes;
		const LocaleFile file = readLocale(path);
		ASSERT_FALSE(file.faults.empty()) << c.what;
		EXPECT_EQ(file.faults.front().rfind(c.fault, 0), 0u) << c.what << ": " << file.faults.front();
	}
	std::filesystem::remove_all(dir);

	EXPECT_EQ(placeholders("%1 (…%2)"), (std::multiset<std::string>{"%1", "%2"}));
	EXPECT_EQ(placeholders("100%% of %1, %1"), (std::multiset<std::string>{"%1", "%1"}));
	EXPECT_NE(placeholders("%1x%2, %3 fps"), placeholders("%1x%2, %2 fps"));
}

class ModuleLocale : public ModuleTest {};

// The labels of the properties as the host shows them, and the "None" item.
struct Labels {
	std::string device, refresh, reconnect, latency, normal, low, disconnectOnInactive, none;
	bool operator==(const Labels &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Labels &l)
{
	return out << "{" << l.device << " | " << l.refresh << " | " << l.reconnect << " | " << l.latency << " | "
		   << l.normal << " | " << l.low << " | " << l.disconnectOnInactive << " | " << l.none << "}";
}

Labels shownLabels(obs_properties_t *props)
{
	auto label = [&](const char *name) {
		obs_property_t *property = obs_properties_get(props, name);
		return std::string(property ? obs_property_description(property) : "(missing)");
	};
	obs_property_t *latency = obs_properties_get(props, "latency");
	obs_property_t *devices = obs_properties_get(props, "setting_device_uuid");
	return {label("setting_device_uuid"),
		label("setting_refresh_devices"),
		label("setting_button_connect_to_device"),
		label("latency"),
		obs_property_list_item_name(latency, 0),
		obs_property_list_item_name(latency, 1),
		label("setting_disconnect_on_inactive"),
		obs_property_list_item_name(devices, 0)};
}

Labels expectedLabels(const LocaleFile &file)
{
	auto text = [&](const char *key) {
		return file.texts.at(std::string("OBSLumavey.") + key);
	};
	return {text("Settings.Device"),
		text("Settings.RefreshDevices"),
		text("Settings.Reconnect"),
		text("Settings.Latency"),
		text("Settings.Latency.Normal"),
		text("Settings.Latency.Low"),
		text("Settings.DisconnectOnInactive"),
		text("Device.None")};
}

// OBS switched to each locale: libobs hands it to the module, which loads
// that file; every key then reads as the file has it, and the type's name and
// properties show it.
TEST_F(ModuleLocale, ModuleShowsEachLocaleThroughLibobs)
{
	obs_module_t *module = obs_get_module("obs-lumavey-source");
	ASSERT_NE(module, nullptr);

	std::vector<LocaleFile> files = translations();
	files.push_back(readLocale(kLocaleDir / "en-US.ini"));
	for (const LocaleFile &file : files) {
		SCOPED_TRACE(file.name);
		obs_set_locale(file.name.c_str());
		for (const auto &[key, text] : file.texts) {
			const char *got = nullptr;
			ASSERT_TRUE(obs_module_get_locale_string(module, key.c_str(), &got)) << key;
			EXPECT_STREQ(got, text.c_str()) << key;
		}
		EXPECT_STREQ(obs_source_get_display_name("lumavey-source"), file.texts.at("OBSLumavey.Title").c_str());
		ObsProperties props(obs_get_source_properties("lumavey-source"));
		ASSERT_TRUE(props);
		EXPECT_EQ(shownLabels(props.get()), expectedLabels(file));
	}

	// English stays exactly as it always read.
	obs_set_locale("en-US");
	ObsProperties props(obs_get_source_properties("lumavey-source"));
	EXPECT_EQ(shownLabels(props.get()),
		  (Labels{"iOS Device", "Refresh Devices", "Reconnect to Device", "Latency", "Normal", "Low",
			  "Disconnect when the source is not active", "None"}));
}

// A locale the module has no file for falls back to en-US, key by key.
TEST_F(ModuleLocale, UnknownLocaleFallsBackToEnglish)
{
	obs_set_locale("xx-XX");
	EXPECT_STREQ(obs_source_get_display_name("lumavey-source"), "iOS Camera (Lumavey)");
	ObsProperties props(obs_get_source_properties("lumavey-source"));
	EXPECT_EQ(shownLabels(props.get()).device, "iOS Device");
}

// An instance made while OBS runs in German: its properties and its status
// line are German too.
TEST_F(ModuleLocale, InstanceStatusAndListInTheLocale)
{
	const LocaleFile german = readLocale(kLocaleDir / "de-DE.ini");
	obs_set_locale("de-DE");
	obs_source_t *source = create(makeSettings("null"));
	ASSERT_NE(source, nullptr);

	// No device attached: the status asks for one, in German.
	const std::string wanted = german.texts.at("OBSLumavey.Status.NoDevice");
	auto status = [&] {
		ObsProperties props(obs_source_properties(source));
		obs_property_t *line = obs_properties_get(props.get(), "status");
		return std::string(line ? obs_property_description(line) : "");
	};
	EXPECT_TRUE(testsupport::waitUntil([&] { return status() == wanted; }, 5s)) << status();

	ObsProperties props(obs_source_properties(source));
	EXPECT_EQ(shownLabels(props.get()), expectedLabels(german));
}

} // namespace
