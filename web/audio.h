// The audio of a track for the browser's player: the Content-Type of each
// audio kind, and the file itself read in pieces, so a byte range (206) costs
// only its bytes. Only a track's stored path (FolderName/FileName) ever names
// a file; nothing of the request does.
#pragma once

#include <cstdint>
#include <string>

// The media type for an AudioType number ("audio/flac"); a kind the player
// table does not know is application/octet-stream.
std::string audioContentType(int32_t audioType);
