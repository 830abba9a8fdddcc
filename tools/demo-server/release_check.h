#pragma once
// The release checker: finds what in a release would make the launcher fail
// or misbehave, before users get it.

#include <filesystem>
#include <string>
#include <vector>

// path: a release folder (its latest version is checked, the only one the
// launcher gets), one version folder (it holds lib/, jre/ or version.xml), or
// a version document file (the files beside it are checked when its folder
// holds lib/ or jre/).
// Result: one line per problem; empty when the release is clean.
std::vector<std::string> CheckRelease(const std::filesystem::path& path);
