// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// In-memory encoders for the simulated companion app, usable without a
// socket: VideoEncoder (the test picture as H.264 Annex B) and ToneEncoder
// (a sine tone as ADTS AAC).

#include "devicesim/tone_encoder.hpp"
#include "devicesim/video_encoder.hpp"
