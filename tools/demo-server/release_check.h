#pragma once
// The release checker: finds what in a release would make the launcher fail
// or misbehave, before users get it.

#include <filesystem>
#include <string>
#include <vector>

#include "launcher/trust/release_signature.h"

// path: a release folder (its latest version is checked, the only one the
// launcher gets), one version folder (it holds lib/, jre/ or version.xml), or
// a version document file (the files beside it are checked when its folder
// holds lib/ or jre/).
// Every listed sha256 must be 64 hex digits and, where the file is there,
// its digest. With keys, the document must also pass the launcher's check of
// a signed release: version.xml.minisig beside it, by one of the keys, for
// the version folder's name, with sha256 on every entry.
// Result: one line per problem; empty when the release is clean.
std::vector<std::string> CheckRelease(const std::filesystem::path& path, const std::vector<TReleaseKey>& keys = {});
