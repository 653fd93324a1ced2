/*
 * Declares the entry points a game calls to play a movie, all but a few of them working on one
 * AvPlayerHandle. The handle comes from sceAvPlayerInit as the return value or from
 * sceAvPlayerInitEx through handle_out, so one of these has to precede the calls that take it.
 * Frames and stream details come back through records that the caller provides.
 */
#pragma once
// The libSceAvPlayer functions as the game calls them (System V convention, the host's).
#include <cstdint>

#include "core/libraries/avplayer/avplayer_impl.h"
#include "core/libraries/avplayer/avplayer_records.h"
#include "core/libraries/avplayer/avplayer_source.h"

namespace Libraries::AvPlayer {

int32_t sceAvPlayerAddSource(AvPlayerHandle* handle, const char* filename);
// details is untyped because its fields are found by byte offset: SourceDetailsOffsets puts the
// URI at 0, its length at 8 and the source type at 80.
int32_t sceAvPlayerAddSourceEx(AvPlayerHandle* handle, int32_t uri_type, const void* details);
int32_t sceAvPlayerChangeStream();
int32_t sceAvPlayerClose(AvPlayerHandle* handle);
uint64_t sceAvPlayerCurrentTime(AvPlayerHandle* handle);
int32_t sceAvPlayerDisableStream(AvPlayerHandle* handle, uint32_t stream_id);
int32_t sceAvPlayerEnableStream(AvPlayerHandle* handle, uint32_t stream_id);
bool sceAvPlayerGetAudioData(AvPlayerHandle* handle, FrameInfo* audio_info);
int32_t sceAvPlayerGetStreamInfo(AvPlayerHandle* handle, uint32_t stream_id, StreamInfo* info);
bool sceAvPlayerGetVideoData(AvPlayerHandle* handle, FrameInfo* video_info);
bool sceAvPlayerGetVideoDataEx(AvPlayerHandle* handle, FrameInfoEx* video_info);
AvPlayerHandle* sceAvPlayerInit(const AvPlayerInitData* data);
// data is read by the offsets in InitDataExOffsets, which differ from the AvPlayerInitData layout:
// the file callbacks sit at 48 here, not 40.
int32_t sceAvPlayerInitEx(const void* data, AvPlayerHandle** handle_out);
bool sceAvPlayerIsActive(AvPlayerHandle* handle);
int32_t sceAvPlayerJumpToTime(AvPlayerHandle* handle, uint64_t time_ms);
int32_t sceAvPlayerPause(AvPlayerHandle* handle);
int32_t sceAvPlayerPostInit(AvPlayerHandle* handle, const void* data);
int32_t sceAvPlayerPrintf(const char* format, ...);
int32_t sceAvPlayerResume(AvPlayerHandle* handle);
int32_t sceAvPlayerSetAvSyncMode(AvPlayerHandle* handle, uint32_t mode);
int32_t sceAvPlayerSetLogCallback();
int32_t sceAvPlayerSetLooping(AvPlayerHandle* handle, bool loop_flag);
int32_t sceAvPlayerSetTrickSpeed(AvPlayerHandle* handle, int32_t speed);
int32_t sceAvPlayerStart(AvPlayerHandle* handle);
int32_t sceAvPlayerStop(AvPlayerHandle* handle);
int32_t sceAvPlayerStreamCount(AvPlayerHandle* handle);
int32_t sceAvPlayerVprintf();

} // namespace Libraries::AvPlayer
