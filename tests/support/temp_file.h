#pragma once

// A fresh temporary file holding given bytes, removed when the object goes away.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TempFile {
public:
    // Creates a new file under $TMPDIR (or /tmp) whose name ends in `suffix`; aborts the test
    // program if the file cannot be written.
    explicit TempFile(const std::vector<uint8_t>& bytes, std::string_view suffix = ".bin");
    ~TempFile();
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Shorthand for TempFile(bytes, suffix).
TempFile WriteTempFile(const std::vector<uint8_t>& bytes, std::string_view suffix = ".bin");
