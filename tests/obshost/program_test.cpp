// SPDX-License-Identifier: GPL-2.0-or-later
// The obshost program, run as a user runs it: a side-by-side picture of two of
// OBS's own colour sources, the frame number read back from a PNG of the
// simulator's test picture, and its refusal of bad command lines.

#include "obshost/host.hpp"

#include "devicesim/test_pattern.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct ProgramRun {
	int status;
	std::string out;
};

ProgramRun run(const std::string &arguments)
{
	const std::string command = std::string(OBSHOST_PROGRAM) + " " + arguments + " 2>/dev/null";
	FILE *pipe = popen(command.c_str(), "r");
	ProgramRun result{-1, {}};
	if (!pipe)
		return result;
	char buffer[4096];
	size_t n;
	while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
		result.out.append(buffer, n);
	const int status = pclose(pipe);
	result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	return result;
}

std::string tempDir()
{
	char dir[] = "/tmp/obshost-program-XXXXXX";
	return mkdtemp(dir) ? dir : "";
}

bool near(const obshost::Frame::Rgb &a, const obshost::Frame::Rgb &b)
{
	return std::abs(a.r - b.r) <= 5 && std::abs(a.g - b.g) <= 5 && std::abs(a.b - b.b) <= 5;
}

TEST(ObshostProgram, ShowsTwoSourcesSideBySide)
{
	ASSERT_NE(getenv("DISPLAY"), nullptr) << "needs an X display: source scripts/xvfb.sh; start_xvfb";
	const std::string dir = tempDir();
	const std::string png = dir + "/program.png";
	// 0xAABBGGRR: red on the left, blue on the right.
	const ProgramRun r = run("--system-module image-source --width 640 --height 360 --seconds 2 --png " + png +
				 " --source color_source_v3 --settings '{\"color\": 4278190280}'" +
				 " --second-source color_source_v3 --second-settings '{\"color\": 4291297280}'");
	ASSERT_EQ(r.status, 0) << r.out;
	EXPECT_NE(r.out.find("second 1: "), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("second 2: "), std::string::npos) << r.out;
	EXPECT_EQ(r.out.find(" 0 frames"), std::string::npos) << "a second passed without a program frame:\n" << r.out;
	EXPECT_NE(r.out.find("summary: source 2 showed no frame number"), std::string::npos) << r.out;

	const auto frame = obshost::Host::loadPng(png);
	ASSERT_TRUE(frame) << r.out;
	// Each source fills a half-canvas-shaped region, centred vertically.
	EXPECT_TRUE(near(frame->rgbAt(160, 180), {200, 0, 0}));
	EXPECT_TRUE(near(frame->rgbAt(480, 180), {0, 0, 200}));
	EXPECT_TRUE(near(frame->rgbAt(320, 20), {0, 0, 0})) << "the band above the sources is not black";
	remove(png.c_str());
	rmdir(dir.c_str());
}

// A test picture written as a PNG, as the program's PNG output would be.
std::string writeTestPicture(const std::string &dir, uint32_t number, int width, int height)
{
	std::vector<uint8_t> y(static_cast<size_t>(width) * height), u(y.size() / 4), v(y.size() / 4);
	devicesim::drawTestPattern(number, width, height, y.data(), width, u.data(), width / 2, v.data(), width / 2);
	obshost::Frame frame{0, 0, static_cast<uint32_t>(width), static_cast<uint32_t>(height), y, {}};
	frame.uv.resize(y.size() / 2);
	for (size_t i = 0; i < u.size(); ++i) {
		frame.uv[2 * i] = u[i];
		frame.uv[2 * i + 1] = v[i];
	}
	const std::string path = dir + "/pattern-" + std::to_string(number) + ".png";
	return obshost::Host::savePng(frame, path) ? path : "";
}

TEST(ObshostProgram, ReadsTheFrameNumberOfATestPicturePng)
{
	const std::string dir = tempDir();
	struct Case {
		uint32_t number;
		int width, height;
	};
	// Numbers with every bit position used once, at a size other than the simulator's.
	for (const Case c :
	     {Case{0, 640, 360}, Case{0xa5a5, 1280, 720}, Case{0xffff, 854, 480}, Case{12345, 640, 360}}) {
		SCOPED_TRACE(c.number);
		const std::string path = writeTestPicture(dir, c.number, c.width, c.height);
		ASSERT_FALSE(path.empty());
		const ProgramRun r = run("--read-png " + path);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.out, "frame " + std::to_string(c.number) + "\n");
		remove(path.c_str());
	}

	// A picture without the pattern has no number; a missing file is an error.
	obshost::Frame grey{0, 0, 64, 64, std::vector<uint8_t>(64 * 64, 126), std::vector<uint8_t>(64 * 32, 128)};
	ASSERT_TRUE(obshost::Host::savePng(grey, dir + "/grey.png"));
	const ProgramRun blank = run("--read-png " + dir + "/grey.png");
	EXPECT_EQ(blank.status, 1);
	EXPECT_EQ(blank.out, "no frame number\n");
	EXPECT_EQ(run("--read-png " + dir + "/missing.png").status, 1);
	remove((dir + "/grey.png").c_str());
	rmdir(dir.c_str());
}

TEST(ObshostProgram, RefusesBadCommandLines)
{
	struct Case {
		const char *arguments;
		const char *why;
	};
	const Case cases[] = {
		{"", "no source"},
		{"--source color_source_v3 --frobnicate 1", "an unknown option"},
		{"--source", "an option without its value"},
		{"--data /tmp --source color_source_v3", "--data before any --module"},
		{"--source color_source_v3 --width 641", "an odd width"},
		{"--source color_source_v3 --fps 0", "no frame rate"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(run(c.arguments).status, 2) << c.why;
}

} // namespace
