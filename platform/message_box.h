#pragma once
// Message boxes for a player who started the game without a terminal. Without a display there
// is nobody to show one to: the caller's standard-error line is all there is.

namespace Platform {

enum class MessageBoxButtons { Ok, YesNo };
enum class MessageBoxAnswer { NotShown, Ok, Yes, No };

// True when a desktop display is there to show a box on.
bool DisplayAvailable();

// An error box with the title and the message; waits for the player's answer. NotShown when
// there is no display or the box cannot be shown.
MessageBoxAnswer ShowErrorMessageBox(const char* title, const char* message, MessageBoxButtons buttons);

// Tests put their own presenter in place of the real boxes (null: the real ones again).
using MessageBoxPresenter = MessageBoxAnswer (*)(const char* title, const char* message,
                                                 MessageBoxButtons buttons);
void SetMessageBoxPresenterForTest(MessageBoxPresenter presenter);

} // namespace Platform
