// SPDX-License-Identifier: GPL-2.0-or-later
#include "portal/interrupt.hpp"

namespace portal {

// One mutex guards both flag and action, so an interrupt either finds the armed action or makes
// the later arm fail.
void Interrupt::interrupt()
{
	{
		std::lock_guard lock(mutex);
		interrupted = true;
		if (action)
			action();
	}
	condition.notify_all();
}

void Interrupt::reset()
{
	std::lock_guard lock(mutex);
	// Leaves an armed action in place.
	interrupted = false;
}

bool Interrupt::isInterrupted() const
{
	std::lock_guard lock(mutex);
	return interrupted;
}

bool Interrupt::sleepUntil(Clock::time_point deadline)
{
	std::unique_lock lock(mutex);
	return !condition.wait_until(lock, deadline, [this] { return interrupted; });
}

bool Interrupt::arm(std::function<void()> newAction)
{
	std::lock_guard lock(mutex);
	if (interrupted)
		return false;
	action = std::move(newAction);
	return true;
}

void Interrupt::disarm()
{
	// Blocks while interrupt() runs the action, so what it captured may be destroyed afterwards.
	std::lock_guard lock(mutex);
	action = nullptr;
}

} // namespace portal
