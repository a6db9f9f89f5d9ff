// SPDX-License-Identifier: GPL-2.0-or-later
#include "obs_log.hpp"

#include <util/base.h>

namespace soak {

ObsLog::ObsLog(const std::string &path, std::chrono::steady_clock::time_point start, size_t keep)
	: start(start), keep(keep)
{
	if (!path.empty()) {
		// A file that will not open leaves the pointer null: handle then skips the writing, while
		// the counts and recent lines go on.
		file.reset(fopen(path.c_str(), "w"));
		if (!file)
			fprintf(stderr, "soak: cannot write %s\n", path.c_str());
	}
	// Registered last, since libobs may call handle from another thread at once.
	base_set_log_handler(handle, this);
}

ObsLog::~ObsLog()
{
	base_set_log_handler(nullptr, nullptr);
}

void ObsLog::handle(int level, const char *format, va_list args, void *param)
{
	auto *self = static_cast<ObsLog *>(param);
	char text[1024];
	// Text past 1023 characters is cut; the 1100 bytes of line leave room for the time and level
	// before it.
	vsnprintf(text, sizeof(text), format, args);
	const char *name = level <= LOG_ERROR     ? "error"
			   : level <= LOG_WARNING ? "warning"
			   : level <= LOG_INFO    ? "info"
						  : "debug";
	const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - self->start).count();
	char line[1100];
	snprintf(line, sizeof(line), "%.3f %s: %s", t, name, text);
	// The text is formatted before the lock is taken, so lines from several threads can be stored
	// slightly out of time order.
	std::lock_guard lock(self->mutex);
	if (level <= LOG_ERROR)
		self->errorCount++;
	else if (level <= LOG_WARNING)
		self->warningCount++;
	if (self->file) {
		fputs(line, self->file.get());
		fputc('\n', self->file.get());
	}
	self->recent.emplace_back(line);
	while (self->recent.size() > self->keep)
		self->recent.pop_front();
}

std::string ObsLog::tail(size_t lines) const
{
	std::lock_guard lock(mutex);
	std::string out;
	// With 200 lines kept and 30 asked for, from is 170; asking for more than are kept returns
	// them all.
	const size_t from = recent.size() > lines ? recent.size() - lines : 0;
	for (size_t i = from; i < recent.size(); ++i)
		out += "    " + recent[i] + "\n";
	return out;
}

uint64_t ObsLog::errors() const
{
	std::lock_guard lock(mutex);
	return errorCount;
}

uint64_t ObsLog::warnings() const
{
	std::lock_guard lock(mutex);
	return warningCount;
}

} // namespace soak
