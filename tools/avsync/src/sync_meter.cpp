// SPDX-License-Identifier: GPL-2.0-or-later
#include "avsync/sync_meter.hpp"

#include "devicesim/test_pattern.hpp"

#include <algorithm>
#include <cmath>

#include <obs.h>

namespace avsync {

SyncMeter::SyncMeter(obshost::Host &host, uint32_t sampleRate)
	: host(host), detector(sampleRate), sampleRate(sampleRate)
{
	host.setKeepFrames(1);
	host.setFrameListener([this](const obshost::Frame &frame) { onFrame(frame); });
	obs_add_raw_audio_callback(0, nullptr, &SyncMeter::onAudio, this);
}

SyncMeter::~SyncMeter()
{
	obs_remove_raw_audio_callback(0, &SyncMeter::onAudio, this);
	host.setFrameListener({});
}

void SyncMeter::reset()
{
	std::lock_guard lock(mutex);
	detector = MarkDetector(sampleRate);
	lastNumber.reset();
	pictures.clear();
	marks.clear();
}

void SyncMeter::onAudio(void *param, size_t, struct audio_data *data)
{
	auto *self = static_cast<SyncMeter *>(param);
	if (!data->data[0] || data->frames == 0)
		return;
	std::lock_guard lock(self->mutex);
	auto found = self->detector.feed(reinterpret_cast<const float *>(data->data[0]), data->frames, data->timestamp);
	self->marks.insert(self->marks.end(), found.begin(), found.end());
}

void SyncMeter::onFrame(const obshost::Frame &frame)
{
	auto number = devicesim::readFrameNumber(frame.y.data(), static_cast<int>(frame.width),
						 static_cast<int>(frame.width), static_cast<int>(frame.height));
	if (!number)
		return;
	std::lock_guard lock(mutex);
	// The picture carries 16 bits of the number: take the nearest
	// unwrapped value to the last one.
	int64_t unwrapped = *number;
	if (lastNumber) {
		const int64_t step = static_cast<int16_t>(static_cast<uint16_t>(*number - *lastNumber));
		unwrapped = *lastNumber + step;
	}
	if (lastNumber && unwrapped <= *lastNumber)
		return; // shown before (a repeated or an older picture)
	lastNumber = unwrapped;
	pictures.emplace_back(unwrapped, frame.timestampNs);
}

size_t SyncMeter::marksSeen() const
{
	std::lock_guard lock(mutex);
	return marks.size();
}

size_t SyncMeter::picturesSeen() const
{
	std::lock_guard lock(mutex);
	return pictures.size();
}

std::vector<SyncOffset> SyncMeter::offsets(uint32_t firstFrame, int fps) const
{
	std::vector<std::pair<int64_t, uint64_t>> seen;
	std::vector<uint64_t> onsets;
	{
		std::lock_guard lock(mutex);
		seen = pictures;
		onsets = marks;
	}
	// The program time of each whole-second picture. One that never reached
	// the program is stood in for by the next one shown within a quarter
	// second, taken back by its distance in frames.
	struct Second {
		uint32_t second;
		uint64_t ns;
	};
	std::vector<Second> seconds;
	const int64_t framePeriodNs = 1'000'000'000ll / fps;
	auto it = seen.begin();
	for (int64_t s = 0;; s++) {
		const int64_t wanted = static_cast<int64_t>(firstFrame) + s * fps;
		it = std::lower_bound(it, seen.end(), wanted,
				      [](const auto &entry, int64_t n) { return entry.first < n; });
		if (it == seen.end())
			break;
		if (it->first - wanted <= fps / 4)
			seconds.push_back({static_cast<uint32_t>(s),
					   it->second - static_cast<uint64_t>((it->first - wanted) * framePeriodNs)});
	}
	std::vector<SyncOffset> out;
	for (uint64_t onset : onsets) {
		auto next = std::lower_bound(seconds.begin(), seconds.end(), onset,
					     [](const Second &sec, uint64_t t) { return sec.ns < t; });
		const Second *best = nullptr;
		if (next != seconds.end())
			best = &*next;
		if (next != seconds.begin()) {
			const Second &before = *(next - 1);
			if (!best || onset - before.ns < best->ns - onset)
				best = &before;
		}
		if (!best)
			continue;
		const double offsetMs = (static_cast<double>(onset) - static_cast<double>(best->ns)) / 1e6;
		if (std::fabs(offsetMs) >= 500.0)
			continue;
		if (!out.empty() && out.back().second >= best->second)
			continue; // a second already paired (a mark split in two)
		out.push_back({best->second, best->ns, onset, offsetMs});
	}
	return out;
}

} // namespace avsync
