// The SDL2 functions our programs call, forwarded to SDL2, which is loaded at the first call: it
// brings about 45 shared libraries (X11, Wayland, PulseAudio, ALSA and their codecs), whose
// loading took ~0.15 s of every start of a test program that never opens a window, a device or a
// message box. SDL_Log and the other variadic functions are not forwarded.
#include <SDL.h>
#include <SDL_syswm.h>
#include <SDL_vulkan.h>

#include "platform/shared_library.h"

// Fills in the library name that the entries below share, so that each gives only the return type,
// the function name, the parameter list and the argument list. The last two are in parentheses
// because their commas would otherwise split them into several macro arguments. The arguments must
// repeat the parameter names in the same order: two swapped names of the same type, such as w and
// h, would still compile and pass the wrong values. The name carries the SDL2 ABI number, so it is
// found where only the runtime library is installed, without the development link.
#define DUSKREND_SDL_FORWARD(ret, name, params, args)                                              \
    DUSKREND_FORWARD("libSDL2-2.0.so.0", ret, name, params, args)

// Here int is the return type, SDL_CaptureMouse the name, (SDL_bool enabled) the parameters and
// (enabled) what is passed on. A function without parameters has (void) and an empty (). The types
// must agree with the SDL headers included above. The entries are sorted by byte value, with
// capitals before small letters, which is why SDL_free and SDL_strlcpy come last. SDL_free belongs
// here as much as the calls that return memory: text from SDL_GetClipboardText has to go back to
// the same SDL that allocated it.
DUSKREND_SDL_FORWARD(int, SDL_CaptureMouse, (SDL_bool enabled), (enabled))
DUSKREND_SDL_FORWARD(void, SDL_CloseAudioDevice, (SDL_AudioDeviceID dev), (dev))
DUSKREND_SDL_FORWARD(SDL_Renderer*, SDL_CreateRenderer,
                     (SDL_Window * window, int index, Uint32 flags), (window, index, flags))
DUSKREND_SDL_FORWARD(SDL_Cursor*, SDL_CreateSystemCursor, (SDL_SystemCursor id), (id))
DUSKREND_SDL_FORWARD(SDL_Texture*, SDL_CreateTexture,
                     (SDL_Renderer * renderer, Uint32 format, int access, int w, int h),
                     (renderer, format, access, w, h))
DUSKREND_SDL_FORWARD(SDL_Window*, SDL_CreateWindow,
                     (const char* title, int x, int y, int w, int h, Uint32 flags),
                     (title, x, y, w, h, flags))
DUSKREND_SDL_FORWARD(void, SDL_Delay, (Uint32 ms), (ms))
DUSKREND_SDL_FORWARD(void, SDL_DestroyRenderer, (SDL_Renderer * renderer), (renderer))
DUSKREND_SDL_FORWARD(void, SDL_DestroyTexture, (SDL_Texture * texture), (texture))
DUSKREND_SDL_FORWARD(void, SDL_DestroyWindow, (SDL_Window * window), (window))
DUSKREND_SDL_FORWARD(void, SDL_FlushEvents, (Uint32 minType, Uint32 maxType), (minType, maxType))
DUSKREND_SDL_FORWARD(void, SDL_FreeCursor, (SDL_Cursor * cursor), (cursor))
DUSKREND_SDL_FORWARD(void, SDL_FreeSurface, (SDL_Surface * surface), (surface))
DUSKREND_SDL_FORWARD(void, SDL_GL_GetDrawableSize, (SDL_Window * window, int* w, int* h),
                     (window, w, h))
DUSKREND_SDL_FORWARD(int, SDL_GameControllerAddMapping, (const char* mappingString),
                     (mappingString))
DUSKREND_SDL_FORWARD(void, SDL_GameControllerClose, (SDL_GameController * gamecontroller),
                     (gamecontroller))
DUSKREND_SDL_FORWARD(SDL_GameController*, SDL_GameControllerFromInstanceID, (SDL_JoystickID joyid),
                     (joyid))
DUSKREND_SDL_FORWARD(SDL_bool, SDL_GameControllerGetAttached, (SDL_GameController * gamecontroller),
                     (gamecontroller))
DUSKREND_SDL_FORWARD(Sint16, SDL_GameControllerGetAxis,
                     (SDL_GameController * gamecontroller, SDL_GameControllerAxis axis),
                     (gamecontroller, axis))
DUSKREND_SDL_FORWARD(Uint8, SDL_GameControllerGetButton,
                     (SDL_GameController * gamecontroller, SDL_GameControllerButton button),
                     (gamecontroller, button))
DUSKREND_SDL_FORWARD(int, SDL_GameControllerGetNumTouchpadFingers,
                     (SDL_GameController * gamecontroller, int touchpad),
                     (gamecontroller, touchpad))
DUSKREND_SDL_FORWARD(int, SDL_GameControllerGetNumTouchpads, (SDL_GameController * gamecontroller),
                     (gamecontroller))
DUSKREND_SDL_FORWARD(const char*, SDL_GameControllerGetStringForButton,
                     (SDL_GameControllerButton button), (button))
DUSKREND_SDL_FORWARD(int, SDL_GameControllerGetTouchpadFinger,
                     (SDL_GameController * gamecontroller, int touchpad, int finger, Uint8* state,
                      float* x, float* y, float* pressure),
                     (gamecontroller, touchpad, finger, state, x, y, pressure))
DUSKREND_SDL_FORWARD(SDL_GameControllerType, SDL_GameControllerGetType,
                     (SDL_GameController * gamecontroller), (gamecontroller))
DUSKREND_SDL_FORWARD(char*, SDL_GameControllerMapping, (SDL_GameController * gamecontroller),
                     (gamecontroller))
DUSKREND_SDL_FORWARD(const char*, SDL_GameControllerName, (SDL_GameController * gamecontroller),
                     (gamecontroller))
DUSKREND_SDL_FORWARD(SDL_GameController*, SDL_GameControllerOpen, (int joystick_index),
                     (joystick_index))
DUSKREND_SDL_FORWARD(int, SDL_GameControllerRumble,
                     (SDL_GameController * gamecontroller, Uint16 low_frequency_rumble,
                      Uint16 high_frequency_rumble, Uint32 duration_ms),
                     (gamecontroller, low_frequency_rumble, high_frequency_rumble, duration_ms))
DUSKREND_SDL_FORWARD(void, SDL_GameControllerUpdate, (void), ())
DUSKREND_SDL_FORWARD(char*, SDL_GetClipboardText, (void), ())
DUSKREND_SDL_FORWARD(SDL_DisplayMode*, SDL_GetClosestDisplayMode,
                     (int displayIndex, const SDL_DisplayMode* mode, SDL_DisplayMode* closest),
                     (displayIndex, mode, closest))
DUSKREND_SDL_FORWARD(const char*, SDL_GetCurrentAudioDriver, (void), ())
DUSKREND_SDL_FORWARD(int, SDL_GetCurrentDisplayMode, (int displayIndex, SDL_DisplayMode* mode),
                     (displayIndex, mode))
DUSKREND_SDL_FORWARD(const char*, SDL_GetCurrentVideoDriver, (void), ())
DUSKREND_SDL_FORWARD(int, SDL_GetDefaultAudioInfo,
                     (char** name, SDL_AudioSpec* spec, int iscapture), (name, spec, iscapture))
DUSKREND_SDL_FORWARD(int, SDL_GetDesktopDisplayMode, (int displayIndex, SDL_DisplayMode* mode),
                     (displayIndex, mode))
DUSKREND_SDL_FORWARD(int, SDL_GetDisplayBounds, (int displayIndex, SDL_Rect* rect),
                     (displayIndex, rect))
DUSKREND_SDL_FORWARD(int, SDL_GetDisplayDPI,
                     (int displayIndex, float* ddpi, float* hdpi, float* vdpi),
                     (displayIndex, ddpi, hdpi, vdpi))
DUSKREND_SDL_FORWARD(int, SDL_GetDisplayMode,
                     (int displayIndex, int modeIndex, SDL_DisplayMode* mode),
                     (displayIndex, modeIndex, mode))
DUSKREND_SDL_FORWARD(const char*, SDL_GetDisplayName, (int displayIndex), (displayIndex))
DUSKREND_SDL_FORWARD(int, SDL_GetDisplayUsableBounds, (int displayIndex, SDL_Rect* rect),
                     (displayIndex, rect))
DUSKREND_SDL_FORWARD(const char*, SDL_GetError, (void), ())
DUSKREND_SDL_FORWARD(Uint32, SDL_GetGlobalMouseState, (int* x, int* y), (x, y))
DUSKREND_SDL_FORWARD(SDL_Window*, SDL_GetKeyboardFocus, (void), ())
DUSKREND_SDL_FORWARD(const Uint8*, SDL_GetKeyboardState, (int* numkeys), (numkeys))
DUSKREND_SDL_FORWARD(SDL_Keymod, SDL_GetModState, (void), ())
DUSKREND_SDL_FORWARD(SDL_Window*, SDL_GetMouseFocus, (void), ())
DUSKREND_SDL_FORWARD(Uint32, SDL_GetMouseState, (int* x, int* y), (x, y))
DUSKREND_SDL_FORWARD(int, SDL_GetNumDisplayModes, (int displayIndex), (displayIndex))
DUSKREND_SDL_FORWARD(int, SDL_GetNumVideoDisplays, (void), ())
DUSKREND_SDL_FORWARD(Uint64, SDL_GetPerformanceCounter, (void), ())
DUSKREND_SDL_FORWARD(Uint64, SDL_GetPerformanceFrequency, (void), ())
DUSKREND_SDL_FORWARD(Uint32, SDL_GetQueuedAudioSize, (SDL_AudioDeviceID dev), (dev))
DUSKREND_SDL_FORWARD(int, SDL_GetRendererOutputSize, (SDL_Renderer * renderer, int* w, int* h),
                     (renderer, w, h))
DUSKREND_SDL_FORWARD(SDL_Scancode, SDL_GetScancodeFromKey, (SDL_Keycode key), (key))
DUSKREND_SDL_FORWARD(const char*, SDL_GetScancodeName, (SDL_Scancode scancode), (scancode))
DUSKREND_SDL_FORWARD(Uint64, SDL_GetTicks64, (void), ())
DUSKREND_SDL_FORWARD(int, SDL_GetWindowDisplayIndex, (SDL_Window * window), (window))
DUSKREND_SDL_FORWARD(Uint32, SDL_GetWindowFlags, (SDL_Window * window), (window))
DUSKREND_SDL_FORWARD(Uint32, SDL_GetWindowID, (SDL_Window * window), (window))
DUSKREND_SDL_FORWARD(void, SDL_GetWindowPosition, (SDL_Window * window, int* x, int* y),
                     (window, x, y))
DUSKREND_SDL_FORWARD(void, SDL_GetWindowSize, (SDL_Window * window, int* w, int* h), (window, w, h))
DUSKREND_SDL_FORWARD(const char*, SDL_GetWindowTitle, (SDL_Window * window), (window))
DUSKREND_SDL_FORWARD(SDL_bool, SDL_GetWindowWMInfo, (SDL_Window * window, SDL_SysWMinfo* info),
                     (window, info))
DUSKREND_SDL_FORWARD(void, SDL_HideWindow, (SDL_Window * window), (window))
DUSKREND_SDL_FORWARD(int, SDL_Init, (Uint32 flags), (flags))
DUSKREND_SDL_FORWARD(int, SDL_InitSubSystem, (Uint32 flags), (flags))
DUSKREND_SDL_FORWARD(SDL_bool, SDL_IsGameController, (int joystick_index), (joystick_index))
DUSKREND_SDL_FORWARD(int, SDL_JoystickAttachVirtualEx, (const SDL_VirtualJoystickDesc* desc),
                     (desc))
DUSKREND_SDL_FORWARD(void, SDL_JoystickClose, (SDL_Joystick * joystick), (joystick))
DUSKREND_SDL_FORWARD(int, SDL_JoystickDetachVirtual, (int device_index), (device_index))
DUSKREND_SDL_FORWARD(SDL_JoystickID, SDL_JoystickGetDeviceInstanceID, (int device_index),
                     (device_index))
DUSKREND_SDL_FORWARD(SDL_JoystickID, SDL_JoystickInstanceID, (SDL_Joystick * joystick), (joystick))
DUSKREND_SDL_FORWARD(SDL_Joystick*, SDL_JoystickOpen, (int device_index), (device_index))
DUSKREND_SDL_FORWARD(int, SDL_JoystickSetVirtualAxis,
                     (SDL_Joystick * joystick, int axis, Sint16 value), (joystick, axis, value))
DUSKREND_SDL_FORWARD(int, SDL_JoystickSetVirtualButton,
                     (SDL_Joystick * joystick, int button, Uint8 value), (joystick, button, value))
DUSKREND_SDL_FORWARD(SDL_Surface*, SDL_LoadBMP_RW, (SDL_RWops * src, int freesrc), (src, freesrc))
DUSKREND_SDL_FORWARD(int, SDL_NumJoysticks, (void), ())
DUSKREND_SDL_FORWARD(SDL_AudioDeviceID, SDL_OpenAudioDevice,
                     (const char* device, int iscapture, const SDL_AudioSpec* desired,
                      SDL_AudioSpec* obtained, int allowed_changes),
                     (device, iscapture, desired, obtained, allowed_changes))
DUSKREND_SDL_FORWARD(void, SDL_PauseAudioDevice, (SDL_AudioDeviceID dev, int pause_on),
                     (dev, pause_on))
DUSKREND_SDL_FORWARD(int, SDL_PeepEvents,
                     (SDL_Event * events, int numevents, SDL_eventaction action, Uint32 minType,
                      Uint32 maxType),
                     (events, numevents, action, minType, maxType))
DUSKREND_SDL_FORWARD(int, SDL_PollEvent, (SDL_Event * event), (event))
DUSKREND_SDL_FORWARD(void, SDL_PumpEvents, (void), ())
DUSKREND_SDL_FORWARD(int, SDL_PushEvent, (SDL_Event * event), (event))
DUSKREND_SDL_FORWARD(int, SDL_QueueAudio, (SDL_AudioDeviceID dev, const void* data, Uint32 len),
                     (dev, data, len))
DUSKREND_SDL_FORWARD(void, SDL_Quit, (void), ())
DUSKREND_SDL_FORWARD(void, SDL_QuitSubSystem, (Uint32 flags), (flags))
DUSKREND_SDL_FORWARD(SDL_RWops*, SDL_RWFromFile, (const char* file, const char* mode), (file, mode))
DUSKREND_SDL_FORWARD(Uint32, SDL_RegisterEvents, (int numevents), (numevents))
DUSKREND_SDL_FORWARD(int, SDL_RenderClear, (SDL_Renderer * renderer), (renderer))
DUSKREND_SDL_FORWARD(int, SDL_RenderGeometryRaw,
                     (SDL_Renderer * renderer, SDL_Texture* texture, const float* xy, int xy_stride,
                      const SDL_Color* color, int color_stride, const float* uv, int uv_stride,
                      int num_vertices, const void* indices, int num_indices, int size_indices),
                     (renderer, texture, xy, xy_stride, color, color_stride, uv, uv_stride,
                      num_vertices, indices, num_indices, size_indices))
DUSKREND_SDL_FORWARD(void, SDL_RenderGetClipRect, (SDL_Renderer * renderer, SDL_Rect* rect),
                     (renderer, rect))
DUSKREND_SDL_FORWARD(void, SDL_RenderGetScale,
                     (SDL_Renderer * renderer, float* scaleX, float* scaleY),
                     (renderer, scaleX, scaleY))
DUSKREND_SDL_FORWARD(void, SDL_RenderGetViewport, (SDL_Renderer * renderer, SDL_Rect* rect),
                     (renderer, rect))
DUSKREND_SDL_FORWARD(SDL_bool, SDL_RenderIsClipEnabled, (SDL_Renderer * renderer), (renderer))
DUSKREND_SDL_FORWARD(void, SDL_RenderPresent, (SDL_Renderer * renderer), (renderer))
DUSKREND_SDL_FORWARD(int, SDL_RenderReadPixels,
                     (SDL_Renderer * renderer, const SDL_Rect* rect, Uint32 format, void* pixels,
                      int pitch),
                     (renderer, rect, format, pixels, pitch))
DUSKREND_SDL_FORWARD(int, SDL_RenderSetClipRect, (SDL_Renderer * renderer, const SDL_Rect* rect),
                     (renderer, rect))
DUSKREND_SDL_FORWARD(int, SDL_RenderSetViewport, (SDL_Renderer * renderer, const SDL_Rect* rect),
                     (renderer, rect))
DUSKREND_SDL_FORWARD(void, SDL_RestoreWindow, (SDL_Window * window), (window))
DUSKREND_SDL_FORWARD(int, SDL_SetClipboardText, (const char* text), (text))
DUSKREND_SDL_FORWARD(void, SDL_SetCursor, (SDL_Cursor * cursor), (cursor))
DUSKREND_SDL_FORWARD(SDL_bool, SDL_SetHint, (const char* name, const char* value), (name, value))
DUSKREND_SDL_FORWARD(int, SDL_SetRenderDrawColor,
                     (SDL_Renderer * renderer, Uint8 r, Uint8 g, Uint8 b, Uint8 a),
                     (renderer, r, g, b, a))
DUSKREND_SDL_FORWARD(int, SDL_SetTextureBlendMode, (SDL_Texture * texture, SDL_BlendMode blendMode),
                     (texture, blendMode))
DUSKREND_SDL_FORWARD(int, SDL_SetWindowDisplayMode,
                     (SDL_Window * window, const SDL_DisplayMode* mode), (window, mode))
DUSKREND_SDL_FORWARD(int, SDL_SetWindowFullscreen, (SDL_Window * window, Uint32 flags),
                     (window, flags))
DUSKREND_SDL_FORWARD(void, SDL_SetWindowIcon, (SDL_Window * window, SDL_Surface* icon),
                     (window, icon))
DUSKREND_SDL_FORWARD(void, SDL_SetWindowPosition, (SDL_Window * window, int x, int y),
                     (window, x, y))
DUSKREND_SDL_FORWARD(void, SDL_SetWindowSize, (SDL_Window * window, int w, int h), (window, w, h))
DUSKREND_SDL_FORWARD(void, SDL_SetWindowTitle, (SDL_Window * window, const char* title),
                     (window, title))
DUSKREND_SDL_FORWARD(int, SDL_ShowCursor, (int toggle), (toggle))
DUSKREND_SDL_FORWARD(int, SDL_ShowMessageBox,
                     (const SDL_MessageBoxData* messageboxdata, int* buttonid),
                     (messageboxdata, buttonid))
DUSKREND_SDL_FORWARD(int, SDL_ShowSimpleMessageBox,
                     (Uint32 flags, const char* title, const char* message, SDL_Window* window),
                     (flags, title, message, window))
DUSKREND_SDL_FORWARD(void, SDL_ShowWindow, (SDL_Window * window), (window))
DUSKREND_SDL_FORWARD(void, SDL_StartTextInput, (void), ())
DUSKREND_SDL_FORWARD(void, SDL_StopTextInput, (void), ())
DUSKREND_SDL_FORWARD(int, SDL_UpdateTexture,
                     (SDL_Texture * texture, const SDL_Rect* rect, const void* pixels, int pitch),
                     (texture, rect, pixels, pitch))
DUSKREND_SDL_FORWARD(SDL_bool, SDL_Vulkan_CreateSurface,
                     (SDL_Window * window, VkInstance instance, VkSurfaceKHR* surface),
                     (window, instance, surface))
DUSKREND_SDL_FORWARD(void, SDL_Vulkan_GetDrawableSize, (SDL_Window * window, int* w, int* h),
                     (window, w, h))
DUSKREND_SDL_FORWARD(SDL_bool, SDL_Vulkan_GetInstanceExtensions,
                     (SDL_Window * window, unsigned int* pCount, const char** pNames),
                     (window, pCount, pNames))
DUSKREND_SDL_FORWARD(int, SDL_WaitEventTimeout, (SDL_Event * event, int timeout), (event, timeout))
DUSKREND_SDL_FORWARD(void, SDL_WarpMouseInWindow, (SDL_Window * window, int x, int y),
                     (window, x, y))
DUSKREND_SDL_FORWARD(Uint32, SDL_WasInit, (Uint32 flags), (flags))
DUSKREND_SDL_FORWARD(void, SDL_free, (void* mem), (mem))
DUSKREND_SDL_FORWARD(size_t, SDL_strlcpy,
                     (SDL_OUT_Z_CAP(maxlen) char* dst, const char* src, size_t maxlen),
                     (dst, src, maxlen))
