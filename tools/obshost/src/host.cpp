// SPDX-License-Identifier: GPL-2.0-or-later
#include "obshost/host.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>

#include <dlfcn.h>
#include <link.h>

#include <X11/Xlib.h>

#include <obs.h>
#include <obs-nix-platform.h>
#include <util/platform.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace obshost {

namespace {

int clampLevel(double v)
{
	return std::clamp(static_cast<int>(v + 0.5), 0, 255);
}

struct CodecContextDeleter {
	void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
	void operator()(AVFrame *f) const { av_frame_free(&f); }
};
struct PacketDeleter {
	void operator()(AVPacket *p) const { av_packet_free(&p); }
};

// libobs unloads its graphics module at shutdown and EGL unloads Mesa's
// driver; allocations those libraries still hold at exit would then be
// reported by LeakSanitizer with no module name that a suppression can match,
// and a leak in a loaded plug-in could not be told apart. Marking every
// library loaded so far RTLD_NODELETE keeps them mapped until the process
// ends, which costs nothing in a test host.
void keepLoadedLibrariesResident()
{
	// Names first: dlopen inside dl_iterate_phdr's callback would run under
	// the loader's lock.
	std::vector<std::string> paths;
	dl_iterate_phdr(
		[](struct dl_phdr_info *info, size_t, void *param) {
			if (info->dlpi_name && info->dlpi_name[0])
				static_cast<std::vector<std::string> *>(param)->emplace_back(info->dlpi_name);
			return 0;
		},
		&paths);
	for (const auto &path : paths)
		if (void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE))
			dlclose(handle);
}

} // namespace

Frame::Rgb Frame::rgbAt(uint32_t x, uint32_t yPos) const
{
	// BT.709, limited range: Y in 16..235, Cb and Cr in 16..240 around 128.
	const double luma = (y[static_cast<size_t>(yPos) * width + x] - 16) / 219.0;
	const size_t c = static_cast<size_t>(yPos / 2) * width + (x / 2) * 2;
	const double cb = (uv[c] - 128) / 224.0;
	const double cr = (uv[c + 1] - 128) / 224.0;
	return {clampLevel(255.0 * (luma + 1.5748 * cr)), clampLevel(255.0 * (luma - 0.1873 * cb - 0.4681 * cr)),
		clampLevel(255.0 * (luma + 1.8556 * cb))};
}

struct Host::Impl {
	HostOptions options;
	Display *display = nullptr;
	bool started = false; // obs_startup succeeded: obs_shutdown is owed
	bool ok = false;
	bool callbacksAdded = false;
	size_t audioChannels = 2;

	// Sources the host holds a reference to, in creation order.
	std::vector<obs_source_t *> sources;
	std::vector<uint32_t> programChannels;

	mutable std::mutex mutex;
	mutable std::condition_variable arrived;
	std::deque<std::shared_ptr<const Frame>> frames;
	// Frames dropped from the kept ones that nobody else held: the next
	// frames are copied into them, not into fresh blocks 60 times a second.
	std::vector<std::shared_ptr<Frame>> spare;
	std::deque<AudioPacket> audio;
	size_t keepFrames = 120;
	size_t keepAudio = 1500;
	uint64_t received = 0; // frames since the last clear

	// Held while the listener runs, so replacing it waits for a running call.
	std::mutex listenerMutex;
	std::function<void(const Frame &)> listener;

	// Under the mutex. The oldest kept frame goes; into the spares when
	// nobody else holds it (a copy handed out by frames(), lastFrame() or
	// waitForFrame keeps its own).
	void dropOldest()
	{
		std::shared_ptr<const Frame> oldest = std::move(frames.front());
		frames.pop_front();
		if (oldest.use_count() == 1 && spare.size() < kSpareFrames)
			spare.push_back(std::const_pointer_cast<Frame>(std::move(oldest)));
	}
	static constexpr size_t kSpareFrames = 2;

	// OBS's UI thread (see the header).
	struct UiTask {
		obs_task_t task;
		void *param;
		bool *ran; // set when it ran, for a caller that waits; or null
	};
	mutable std::mutex uiMutex;
	std::condition_variable uiChanged;
	std::deque<UiTask> uiTasks;
	// Past the destructor's last round: tasks run where they are queued.
	bool uiClosed = false;
	bool uiHandlerSet = false;

	static void onUiTask(obs_task_t task, void *param, bool wait);
	// One Host at a time has libobs: its UI queue is the one.
	static std::atomic<Impl *> uiHost;

	static void onVideo(void *param, struct video_data *data);
	static void onAudio(void *param, size_t mixIndex, struct audio_data *data);
};

std::atomic<Host::Impl *> Host::Impl::uiHost{nullptr};

void Host::Impl::onUiTask(obs_task_t task, void *param, bool wait)
{
	Impl *impl = uiHost.load();
	if (!impl) {
		task(param);
		return;
	}
	std::unique_lock lock(impl->uiMutex);
	if (impl->uiClosed || (wait && obs_in_task_thread(OBS_TASK_UI))) {
		lock.unlock();
		task(param);
		return;
	}
	bool ran = false;
	impl->uiTasks.push_back({task, param, wait ? &ran : nullptr});
	impl->uiChanged.notify_all();
	if (wait)
		impl->uiChanged.wait(lock, [&] { return ran; });
}

// Runs on libobs's video output thread; data is only valid during the call.
void Host::Impl::onVideo(void *param, struct video_data *data)
{
	auto *impl = static_cast<Impl *>(param);
	std::shared_ptr<Frame> frame;
	{
		std::lock_guard lock(impl->mutex);
		if (!impl->spare.empty()) {
			frame = std::move(impl->spare.back());
			impl->spare.pop_back();
		}
	}
	if (!frame)
		frame = std::make_shared<Frame>();
	frame->arrivalNs = os_gettime_ns();
	frame->timestampNs = data->timestamp;
	frame->width = impl->options.width;
	frame->height = impl->options.height;
	const uint32_t w = frame->width, h = frame->height;
	frame->y.resize(static_cast<size_t>(w) * h);
	frame->uv.resize(static_cast<size_t>(w) * (h / 2));
	for (uint32_t row = 0; row < h; ++row)
		std::copy_n(data->data[0] + static_cast<size_t>(row) * data->linesize[0], w,
			    frame->y.data() + static_cast<size_t>(row) * w);
	for (uint32_t row = 0; row < h / 2; ++row)
		std::copy_n(data->data[1] + static_cast<size_t>(row) * data->linesize[1], w,
			    frame->uv.data() + static_cast<size_t>(row) * w);
	{
		std::lock_guard lock(impl->mutex);
		impl->frames.push_back(frame);
		while (impl->frames.size() > impl->keepFrames)
			impl->dropOldest();
		++impl->received;
	}
	impl->arrived.notify_all();
	std::lock_guard lock(impl->listenerMutex);
	if (impl->listener)
		impl->listener(*frame);
}

// Runs on libobs's audio thread: float planar, one plane per channel.
void Host::Impl::onAudio(void *param, size_t, struct audio_data *data)
{
	auto *impl = static_cast<Impl *>(param);
	AudioPacket packet;
	packet.arrivalNs = os_gettime_ns();
	packet.timestampNs = data->timestamp;
	packet.frames = data->frames;
	for (size_t ch = 0; ch < impl->audioChannels; ++ch) {
		const auto *samples = reinterpret_cast<const float *>(data->data[ch]);
		packet.channels.emplace_back(samples, samples + data->frames);
	}
	std::lock_guard lock(impl->mutex);
	impl->audio.push_back(std::move(packet));
	while (impl->audio.size() > impl->keepAudio)
		impl->audio.pop_front();
}

Host::Host(HostOptions options) : impl(std::make_unique<Impl>())
{
	impl->options = options;
	impl->display = XOpenDisplay(nullptr);
	if (!impl->display) {
		fprintf(stderr, "obshost: cannot open the X display (is DISPLAY set?)\n");
		return;
	}
	obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
	obs_set_nix_platform_display(impl->display);
	if (!obs_startup("en-US", nullptr, nullptr)) {
		fprintf(stderr, "obshost: obs_startup failed\n");
		return;
	}
	impl->started = true;

	struct obs_audio_info2 audioInfo = {};
	audioInfo.samples_per_sec = options.sampleRate;
	audioInfo.speakers = SPEAKERS_STEREO;
	// As OBS Studio sets it for its low latency mode; 0 is libobs's default.
	audioInfo.max_buffering_ms = options.fixedAudioBuffering ? 20 : 0;
	audioInfo.fixed_buffering = options.fixedAudioBuffering;
	if (!obs_reset_audio2(&audioInfo)) {
		fprintf(stderr, "obshost: obs_reset_audio failed\n");
		return;
	}

	// NV12 with GPU conversion, BT.709 limited range: the combination that
	// gives real pictures under Mesa's software renderer.
	struct obs_video_info videoInfo = {};
	videoInfo.graphics_module = "libobs-opengl";
	videoInfo.fps_num = options.fps;
	videoInfo.fps_den = 1;
	videoInfo.base_width = options.width;
	videoInfo.base_height = options.height;
	videoInfo.output_width = options.width;
	videoInfo.output_height = options.height;
	videoInfo.output_format = VIDEO_FORMAT_NV12;
	videoInfo.adapter = 0;
	videoInfo.gpu_conversion = true;
	videoInfo.colorspace = VIDEO_CS_709;
	videoInfo.range = VIDEO_RANGE_PARTIAL;
	videoInfo.scale_type = OBS_SCALE_BICUBIC;
	const int videoResult = obs_reset_video(&videoInfo);
	if (videoResult != OBS_VIDEO_SUCCESS) {
		fprintf(stderr, "obshost: obs_reset_video failed (%d)\n", videoResult);
		return;
	}

	keepLoadedLibrariesResident();

	Impl::uiHost.store(impl.get());
	obs_set_ui_task_handler(Impl::onUiTask);
	impl->uiHandlerSet = true;

	impl->audioChannels = audio_output_get_channels(obs_get_audio());
	obs_add_raw_video_callback(nullptr, Impl::onVideo, impl.get());
	obs_add_raw_audio_callback(0, nullptr, Impl::onAudio, impl.get());
	impl->callbacksAdded = true;
	impl->ok = true;
}

Host::~Host()
{
	if (impl->started) {
		for (uint32_t channel : impl->programChannels)
			obs_set_output_source(channel, nullptr);
		for (auto it = impl->sources.rbegin(); it != impl->sources.rend(); ++it) {
			obs_source_remove(*it);
			obs_source_release(*it);
		}
		impl->sources.clear();
		// What the sources queued for the UI thread runs before libobs
		// goes; anything queued later runs where it is queued.
		runUiTasks();
		{
			std::lock_guard lock(impl->uiMutex);
			impl->uiClosed = true;
		}
		runUiTasks();
		if (impl->callbacksAdded) {
			obs_remove_raw_video_callback(Impl::onVideo, impl.get());
			obs_remove_raw_audio_callback(0, Impl::onAudio, impl.get());
		}
		obs_shutdown();
	}
	if (impl->uiHandlerSet)
		Impl::uiHost.store(nullptr);
	if (impl->display)
		XCloseDisplay(impl->display);
}

bool Host::ok() const
{
	return impl->ok;
}

bool Host::loadModule(const std::string &binaryPath, const std::string &dataPath)
{
	if (!impl->ok)
		return false;
	obs_module_t *module = nullptr;
	const int result = obs_open_module(&module, binaryPath.c_str(), dataPath.empty() ? nullptr : dataPath.c_str());
	if (result != MODULE_SUCCESS) {
		fprintf(stderr, "obshost: cannot open module %s (%d)\n", binaryPath.c_str(), result);
		return false;
	}
	if (!obs_init_module(module)) {
		fprintf(stderr, "obshost: module %s failed to initialise\n", binaryPath.c_str());
		return false;
	}
	obs_post_load_modules();
	keepLoadedLibrariesResident();
	return true;
}

bool Host::loadSystemModule(const std::string &name)
{
	return loadModule(std::string(OBSHOST_SYSTEM_PLUGIN_DIR) + "/" + name + ".so",
			  std::string(OBSHOST_SYSTEM_PLUGIN_DATA_DIR) + "/" + name);
}

obs_source_t *Host::createSource(const std::string &id, const std::string &name, obs_data_t *settings)
{
	if (!impl->ok)
		return nullptr;
	// libobs would make a placeholder for an unknown id; refuse it instead.
	if (!obs_source_get_display_name(id.c_str())) {
		fprintf(stderr, "obshost: no source type '%s' is registered\n", id.c_str());
		return nullptr;
	}
	obs_source_t *source = obs_source_create(id.c_str(), name.c_str(), settings, nullptr);
	if (source)
		impl->sources.push_back(source);
	return source;
}

void Host::releaseSource(obs_source_t *source)
{
	auto it = std::find(impl->sources.begin(), impl->sources.end(), source);
	if (it == impl->sources.end())
		return;
	impl->sources.erase(it);
	for (uint32_t channel : impl->programChannels) {
		obs_source_t *shown = obs_get_output_source(channel);
		if (shown == source)
			obs_set_output_source(channel, nullptr);
		obs_source_release(shown);
	}
	obs_source_remove(source);
	obs_source_release(source);
}

void Host::setProgram(obs_source_t *source, uint32_t channel)
{
	if (!impl->ok)
		return;
	obs_set_output_source(channel, source);
	if (std::find(impl->programChannels.begin(), impl->programChannels.end(), channel) ==
	    impl->programChannels.end())
		impl->programChannels.push_back(channel);
}

size_t Host::runUiTasks()
{
	size_t ran = 0;
	for (;;) {
		Impl::UiTask next{};
		{
			std::lock_guard lock(impl->uiMutex);
			if (impl->uiTasks.empty())
				return ran;
			next = impl->uiTasks.front();
			impl->uiTasks.pop_front();
		}
		next.task(next.param);
		ran++;
		if (next.ran) {
			std::lock_guard lock(impl->uiMutex);
			*next.ran = true;
			impl->uiChanged.notify_all();
		}
	}
}

bool Host::runUiTasksUntil(const std::function<bool()> &pred, std::chrono::milliseconds timeout)
{
	const auto deadline = std::chrono::steady_clock::now() + timeout;
	for (;;) {
		runUiTasks();
		if (pred())
			return true;
		if (std::chrono::steady_clock::now() >= deadline)
			return false;
		// pred may hold for reasons of its own: looked at again every few
		// milliseconds.
		const auto until = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
		std::unique_lock lock(impl->uiMutex);
		impl->uiChanged.wait_until(lock, until, [&] { return !impl->uiTasks.empty(); });
	}
}

size_t Host::pendingUiTasks() const
{
	std::lock_guard lock(impl->uiMutex);
	return impl->uiTasks.size();
}

std::vector<Frame> Host::frames() const
{
	std::lock_guard lock(impl->mutex);
	std::vector<Frame> copy;
	copy.reserve(impl->frames.size());
	for (const auto &frame : impl->frames)
		copy.push_back(*frame);
	return copy;
}

std::optional<Frame> Host::lastFrame() const
{
	std::shared_ptr<const Frame> last;
	{
		std::lock_guard lock(impl->mutex);
		if (impl->frames.empty())
			return std::nullopt;
		last = impl->frames.back();
	}
	return *last;
}

std::vector<AudioPacket> Host::audio() const
{
	std::lock_guard lock(impl->mutex);
	return {impl->audio.begin(), impl->audio.end()};
}

std::vector<AudioPacket> Host::audioSince(uint64_t afterNs) const
{
	std::lock_guard lock(impl->mutex);
	// Kept in arrival order: the new ones are at the end.
	auto from = impl->audio.end();
	while (from != impl->audio.begin() && std::prev(from)->arrivalNs > afterNs)
		--from;
	return {from, impl->audio.end()};
}

void Host::clear()
{
	std::lock_guard lock(impl->mutex);
	impl->frames.clear();
	impl->audio.clear();
	impl->received = 0;
}

size_t Host::frameCount() const
{
	std::lock_guard lock(impl->mutex);
	return impl->received;
}

bool Host::waitForFrame(const std::function<bool(const Frame &)> &pred, std::chrono::milliseconds timeout) const
{
	const auto deadline = std::chrono::steady_clock::now() + timeout;
	std::shared_ptr<const Frame> checked; // the newest frame pred has seen
	for (;;) {
		std::vector<std::shared_ptr<const Frame>> fresh;
		{
			std::unique_lock lock(impl->mutex);
			impl->arrived.wait_until(lock, deadline, [&] {
				return !impl->frames.empty() && impl->frames.back() != checked;
			});
			// The frames after the last one checked (all of them when it was dropped or cleared).
			auto from = std::find(impl->frames.begin(), impl->frames.end(), checked);
			from = from == impl->frames.end() ? impl->frames.begin() : from + 1;
			fresh.assign(from, impl->frames.end());
		}
		for (const auto &frame : fresh) {
			if (pred(*frame))
				return true;
			checked = frame;
		}
		if (std::chrono::steady_clock::now() >= deadline)
			return false;
	}
}

void Host::setKeepFrames(size_t n)
{
	std::lock_guard lock(impl->mutex);
	impl->keepFrames = std::max<size_t>(n, 1);
	while (impl->frames.size() > impl->keepFrames)
		impl->dropOldest();
}

void Host::setKeepAudio(size_t n)
{
	std::lock_guard lock(impl->mutex);
	impl->keepAudio = n;
	while (impl->audio.size() > impl->keepAudio)
		impl->audio.pop_front();
}

void Host::setFrameListener(std::function<void(const Frame &)> listener)
{
	std::lock_guard lock(impl->listenerMutex);
	impl->listener = std::move(listener);
}

bool Host::savePng(const Frame &frame, const std::string &path)
{
	const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
	if (!codec || frame.width == 0 || frame.height == 0)
		return false;
	std::unique_ptr<AVCodecContext, CodecContextDeleter> context(avcodec_alloc_context3(codec));
	std::unique_ptr<AVFrame, FrameDeleter> picture(av_frame_alloc());
	std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
	if (!context || !picture || !packet)
		return false;
	context->width = static_cast<int>(frame.width);
	context->height = static_cast<int>(frame.height);
	context->pix_fmt = AV_PIX_FMT_RGB24;
	context->time_base = {1, 1};
	if (avcodec_open2(context.get(), codec, nullptr) < 0)
		return false;

	picture->format = AV_PIX_FMT_RGB24;
	picture->width = context->width;
	picture->height = context->height;
	if (av_frame_get_buffer(picture.get(), 0) < 0)
		return false;
	for (uint32_t row = 0; row < frame.height; ++row) {
		uint8_t *out = picture->data[0] + static_cast<size_t>(row) * picture->linesize[0];
		for (uint32_t x = 0; x < frame.width; ++x) {
			const Frame::Rgb rgb = frame.rgbAt(x, row);
			out[3 * x] = static_cast<uint8_t>(rgb.r);
			out[3 * x + 1] = static_cast<uint8_t>(rgb.g);
			out[3 * x + 2] = static_cast<uint8_t>(rgb.b);
		}
	}

	if (avcodec_send_frame(context.get(), picture.get()) < 0 || avcodec_send_frame(context.get(), nullptr) < 0 ||
	    avcodec_receive_packet(context.get(), packet.get()) < 0)
		return false;
	FILE *file = fopen(path.c_str(), "wb");
	if (!file)
		return false;
	const bool written = fwrite(packet->data, 1, packet->size, file) == static_cast<size_t>(packet->size);
	return fclose(file) == 0 && written;
}

std::optional<Frame> Host::loadPng(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
	if (bytes.empty() || !codec)
		return std::nullopt;
	std::unique_ptr<AVCodecContext, CodecContextDeleter> context(avcodec_alloc_context3(codec));
	std::unique_ptr<AVFrame, FrameDeleter> picture(av_frame_alloc());
	std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
	if (!context || !picture || !packet || avcodec_open2(context.get(), codec, nullptr) < 0)
		return std::nullopt;
	packet->data = bytes.data(); // borrowed: bytes outlives the packet's use
	packet->size = static_cast<int>(bytes.size());
	const bool decoded = avcodec_send_packet(context.get(), packet.get()) == 0 &&
			     avcodec_receive_frame(context.get(), picture.get()) == 0;
	packet->data = nullptr;
	packet->size = 0;
	const int bytesPerPixel = picture->format == AV_PIX_FMT_RGB24 ? 3 : picture->format == AV_PIX_FMT_RGBA ? 4 : 0;
	if (!decoded || !bytesPerPixel || picture->width < 2 || picture->height < 2)
		return std::nullopt;

	Frame frame{};
	frame.width = static_cast<uint32_t>(picture->width) &
		      ~1u; // NV12 wants even sizes: an odd last row or column is dropped
	frame.height = static_cast<uint32_t>(picture->height) & ~1u;
	frame.y.resize(static_cast<size_t>(frame.width) * frame.height);
	frame.uv.resize(frame.y.size() / 2);
	for (uint32_t row = 0; row < frame.height; ++row) {
		const uint8_t *in = picture->data[0] + static_cast<size_t>(row) * picture->linesize[0];
		for (uint32_t x = 0; x < frame.width; ++x, in += bytesPerPixel) {
			const double r = in[0] / 255.0, g = in[1] / 255.0, b = in[2] / 255.0;
			const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
			frame.y[static_cast<size_t>(row) * frame.width + x] =
				static_cast<uint8_t>(clampLevel(16 + 219 * luma));
			if (row % 2 == 0 && x % 2 == 0) { // chroma of the top-left pixel of each 2x2 block
				uint8_t *c = &frame.uv[static_cast<size_t>(row / 2) * frame.width + x];
				c[0] = static_cast<uint8_t>(clampLevel(128 + 224 * (b - luma) / 1.8556));
				c[1] = static_cast<uint8_t>(clampLevel(128 + 224 * (r - luma) / 1.5748));
			}
		}
	}
	return frame;
}

} // namespace obshost
