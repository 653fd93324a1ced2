#pragma once
// Gives a vertex stage a parsed fetch shader without guest memory: a snapshot made current on
// the calling thread, with the V#s read from the stage's user data.
#include <optional>
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"

namespace Shader::Test {

class SnapshotFetchShader {
public:
    void Use(const Info& info, std::optional<ParsedFetchShader> parse) {
        scope.reset();
        snapshot.info = &info;
        snapshot.parse = std::move(parse);
        snapshot.sharps.clear();
        if (snapshot.parse) {
            for (const FetchAttribute& attribute : snapshot.parse->attributes) {
                snapshot.sharps.push_back(GetSharp(attribute, info));
            }
        }
        scope.emplace(snapshot);
    }
    void Reset() {
        scope.reset();
    }

private:
    FetchShaderSnapshot snapshot;
    std::optional<FetchShaderSnapshotScope> scope;
};

} // namespace Shader::Test
