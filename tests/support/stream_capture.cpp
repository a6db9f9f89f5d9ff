// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/stream_capture.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Points a descriptor at a temporary file and reads that file back by name while the code under
// test writes to it. The old target is kept as a duplicate and restored at the end, when the file
// is deleted. Flushing comes before each switch and each read, so that buffered text lands on the
// right side. Each count reads the whole file again.
void flushAll()
{
	std::cout.flush();
	std::cerr.flush();
	fflush(stdout);
	fflush(stderr);
}

} // namespace

StreamCapture::StreamCapture(int fd_) : fd(fd_)
{
	char name[] = "/tmp/lumavey-capture-XXXXXX";
	int tmp = mkstemp(name);
	path = name;
	flushAll();
	saved = dup(fd);
	dup2(tmp, fd);
	::close(tmp);
}

StreamCapture::~StreamCapture()
{
	// Must come before the switch back, or captured text still in a buffer would appear on the
	// real stream.
	flushAll();
	dup2(saved, fd);
	::close(saved);
	unlink(path.c_str());
}

std::string StreamCapture::text() const
{
	flushAll();
	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

std::vector<std::string> StreamCapture::lines() const
{
	std::vector<std::string> out;
	std::stringstream ss(text());
	std::string line;
	while (std::getline(ss, line))
		out.push_back(line);
	return out;
}

size_t StreamCapture::count(const std::string &line) const
{
	size_t n = 0;
	for (const auto &l : lines())
		if (l == line)
			n++;
	return n;
}

size_t StreamCapture::countPrefix(const std::string &prefix) const
{
	size_t n = 0;
	for (const auto &l : lines())
		if (l.rfind(prefix, 0) == 0)
			n++;
	return n;
}

} // namespace testsupport
