// SPDX-License-Identifier: GPL-2.0-or-later
#include "rss_sampler.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <malloc.h>

#include <unistd.h>

namespace soak {

namespace {

// The resident size in a statm file; 0 when it cannot be read.
double residentMb(const std::string &statmPath)
{
	// A file that cannot be opened leaves both counts at 0. The second field is the resident
	// pages: 25600 pages of 4096 bytes give 100 MB.
	std::ifstream statm(statmPath);
	unsigned long long size = 0, resident = 0;
	statm >> size >> resident;
	return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

} // namespace

// Marks must not fall over time: one equal to the last stored is ignored, so calls with 0, 1, 1,
// 10 keep two entries. A mark of 0 means no minute entry. first and afterMinute are set once and
// then kept.
void RssSampler::Series::add(double mb, bool inFirstMinute, int mark)
{
	if (!first)
		first = mb;
	if (!inFirstMinute && !afterMinute)
		afterMinute = mb;
	last = mb;
	max = std::max(max, mb);
	if (mark > 0 && (byMinute.empty() || byMinute.back().first < mark))
		byMinute.emplace_back(mark, mb);
}

RssSampler::RssSampler(Clock::time_point start) : start(start) {}

double RssSampler::currentMb()
{
	return residentMb("/proc/self/statm");
}

double RssSampler::processMb(pid_t pid)
{
	return residentMb("/proc/" + std::to_string(pid) + "/statm");
}

void RssSampler::setChild(pid_t pid)
{
	std::lock_guard lock(mutex);
	child = pid;
}

void RssSampler::setChildHeapMb(double mb)
{
	std::lock_guard lock(mutex);
	childHeap = mb;
}

double RssSampler::heapInUseMb()
{
	if (kAddressSanitizer)
		return 0; // its own allocator, which glibc's statistics do not see
	const struct mallinfo2 info = mallinfo2();
	// glibc counts blocks it mapped directly, as it does for large ones, in hblkhd and not in
	// uordblks, so both are added.
	return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

double RssSampler::sample()
{
	const double mb = currentMb();
	const double heapMb = heapInUseMb();
	const auto ran = Clock::now() - start;
	const bool inFirstMinute = ran < std::chrono::minutes(1);
	const int minute = static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(ran).count());
	std::lock_guard lock(mutex);
	// Read under the lock because setChild may change child from another thread; 0 means no child.
	const double childMb = child > 0 ? processMb(child) : 0;
	// The first sample in minute 1 and in every tenth minute after.
	const int mark = minute >= 10 ? minute / 10 * 10 : minute >= 1 ? 1 : 0;
	// Minutes 7, 10 and 25 give marks 1, 10 and 20, and add keeps the first sample of each.
	rss.add(mb, inFirstMinute, mark);
	// A child that has gone reads as 0 and is left out, so its last real size stays for the
	// summary.
	if (child > 0 && childMb > 0)
		childRss.add(childMb, inFirstMinute, mark);
	heap.add(heapMb, inFirstMinute, 0);
	recent.push_back(mb);
	if (recent.size() > kHeldSamples)
		recent.pop_front();
	// The smallest of a full window is the level held: 200, 200, 300, 200, 200 gives 200, so a
	// short peak does not count. A window belongs to the period of its newest sample.
	if (recent.size() == kHeldSamples) {
		const double held = *std::min_element(recent.begin(), recent.end());
		if (inFirstMinute) {
			firstMinuteMax = std::max(firstMinuteMax, held);
		} else {
			laterMax = std::max(laterMax, held);
		}
	}
	return mb;
}

std::optional<std::string> RssSampler::exceeded(double boundMb)
{
	std::lock_guard lock(mutex);
	// Before a later window exists laterMax is 0, so nothing is reported; reported then limits the
	// run to one message.
	if (reported || laterMax <= firstMinuteMax + boundMb)
		return std::nullopt;
	reported = true;
	char text[160];
	snprintf(text, sizeof(text),
		 "RSS held at %.0f MB for %zu s, more than the first minute's largest (%.0f MB) + %.0f MB", laterMax,
		 kHeldSamples, firstMinuteMax, boundMb);
	return std::string(text);
}

std::string RssSampler::summary(double boundMb) const
{
	std::lock_guard lock(mutex);
	char text[320];
	auto mb = [](const std::optional<double> &v) {
		return v ? *v : 0.0;
	};
	// afterMinute stays empty until a sample is taken a minute or more after start.
	if (!rss.afterMinute) {
		snprintf(
			text, sizeof(text),
			"  RSS: start %.0f MB, end %.0f MB, max %.0f MB (a run of a minute or less: growth not checked)\n",
			mb(rss.first), mb(rss.last), rss.max);
	} else {
		snprintf(text, sizeof(text),
			 "  RSS: start %.0f MB, after 1 min %.0f MB, end %.0f MB, max %.0f MB; held for %zu s: first "
			 "minute's max %.0f MB, later max %.0f MB (%+.0f MB, bound +%.0f MB)\n",
			 mb(rss.first), mb(rss.afterMinute), mb(rss.last), rss.max, kHeldSamples, firstMinuteMax,
			 laterMax, laterMax - firstMinuteMax, boundMb);
	}
	std::string out = text;
	auto minutes = [](const std::vector<std::pair<int, double>> &marks) {
		std::string s;
		for (const auto &[minute, size] : marks) {
			char item[48];
			snprintf(item, sizeof(item), "%s%d min %.0f MB", s.empty() ? "" : ", ", minute, size);
			s += item;
		}
		return s;
	};
	if (!rss.byMinute.empty())
		out += "  RSS by minute: " + minutes(rss.byMinute) + "\n";
	// Set only once a child's size was read, so a run without one prints no simulator line.
	if (childRss.first) {
		snprintf(
			text, sizeof(text),
			"  simulator process (pid %d) RSS: start %.0f MB, after 1 min %.0f MB, end %.0f MB, max %.0f MB",
			static_cast<int>(child), mb(childRss.first), mb(childRss.afterMinute), mb(childRss.last),
			childRss.max);
		out += text;
		if (childHeap && *childHeap > 0) {
			snprintf(text, sizeof(text), "; heap in use (glibc) at the end %.0f MB", *childHeap);
			out += text;
		}
		out += "\n";
		if (!childRss.byMinute.empty())
			out += "    by minute: " + minutes(childRss.byMinute) + "\n";
	}
	if (heap.max > 0) {
		snprintf(text, sizeof(text),
			 "  heap in use (glibc): start %.0f MB, after 1 min %.0f MB, end %.0f MB, max %.0f MB\n",
			 mb(heap.first), mb(heap.afterMinute), mb(heap.last), heap.max);
		out += text;
	}
	return out;
}

} // namespace soak
