#pragma once
// The dialogs' texts in their two languages, and the cleaning of save texts for the screen.
#include <cstddef>

#define DUSKREND_DIALOG_TEXTS(X)                                                                   \
    X(NewSave, "New save", "Novo save")                                                            \
    X(SaveGame, "Save game", "Salvar jogo")                                                        \
    X(LoadGame, "Load game", "Carregar jogo")                                                      \
    X(DeleteSave, "Delete save", "Excluir save")                                                   \
    X(OverwriteQuestion, "Overwrite this save?", "Sobrescrever este save?")                        \
    X(Overwrite, "Overwrite", "Sobrescrever")                                                      \
    X(Cancel, "Cancel", "Cancelar")                                                                \
    X(PreviewUnavailable, "Preview unavailable", "Prévia indisponível")                            \
    X(DetailsUnavailable, "Details unavailable", "Detalhes indisponíveis")                         \
    X(DateUnavailable, "Date unavailable", "Data indisponível")

enum class DialogText {
#define DUSKREND_DIALOG_TEXT_ENUM(name, english, portuguese) name,
    DUSKREND_DIALOG_TEXTS(DUSKREND_DIALOG_TEXT_ENUM)
#undef DUSKREND_DIALOG_TEXT_ENUM
};

// DUSKREND_UI_LANGUAGE beginning with "pt", else DUSKREND_LANGUAGE 7 or 17; read at every call.
bool dialog_language_is_portuguese();
// The UTF-8 text in the current language.
const char* dialog_text(DialogText text);

// Copies at most input_length bytes of input (up to a zero byte) as displayable UTF-8: valid
// sequences stay, control bytes become '?', other bytes are read as Latin-1. Stops where a
// four-byte sequence might not fit; the output is always zero-terminated (output_size >= 1).
void sanitize_utf8_text(char* output, size_t output_size, const char* input, size_t input_length);
