// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// Building and cutting the companion app's packet stream and the elementary
// streams it carries.
//
// One packet on the wire (every field big-endian):
//
//     0               4               8               12              16
//     +---------------+---------------+---------------+---------------+----------
//     |    version    |     type      |      tag      | payload size  | payload...
//     +---------------+---------------+---------------+---------------+----------
//
// type 101: one H.264 Annex B access unit; type 102: one AAC frame with its
// ADTS header.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace devicesim {

constexpr uint32_t kVideoPacketType = 101;
constexpr uint32_t kAudioPacketType = 102;
constexpr size_t kPacketHeaderSize = 16;

// 16-byte big-endian header (version, type, tag, payload size) + payload.
std::vector<uint8_t> makePacket(uint32_t type, uint32_t tag, const std::vector<uint8_t> &payload, uint32_t version = 1);

// A bare header, for streams that lie about their payload size.
std::vector<uint8_t> makePacketHeader(uint32_t type, uint32_t tag, uint32_t payloadSize, uint32_t version = 1);

// Cuts an H.264 Annex B byte stream into access units, start codes kept. The
// parameter sets (and SEI, access unit delimiters) stay with the access unit
// they precede.
std::vector<std::vector<uint8_t>> splitAnnexBAccessUnits(const std::vector<uint8_t> &stream);

// Cuts an ADTS AAC stream into frames, each with its header. Stops at the
// first byte that is not a sync word or at a truncated frame.
std::vector<std::vector<uint8_t>> splitAdtsFrames(const std::vector<uint8_t> &stream);

// The 7-byte ADTS header (no CRC) of an AAC-LC frame of rawSize bytes.
std::vector<uint8_t> makeAdtsHeader(size_t rawSize, int sampleRate, int channels);

// The whole file; empty when it cannot be read.
std::vector<uint8_t> readFile(const std::string &path);

// Deterministic pseudo-random bytes (the simulator's "garbage"): the same
// count always gives the same bytes.
std::vector<uint8_t> makeGarbage(size_t bytes);

} // namespace devicesim
