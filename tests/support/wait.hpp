// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <chrono>
#include <functional>

namespace testsupport {

// Polls pred every few milliseconds until it holds or the time-out passes; returns its last value.
bool waitUntil(const std::function<bool()> &pred, std::chrono::milliseconds timeout);

} // namespace testsupport
