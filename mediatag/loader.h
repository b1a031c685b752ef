// The media-information component as a module loaded at its first use.
//
// makeLoadedMediaTagReader gives a reader that holds nothing until a call
// needs the component (anything but Configure, which it keeps and hands on):
// then it loads libaudiolib-media.so, from the folder of the running program or
// else from where the build put it, and forwards every call. When the module
// cannot be loaded, the reason goes to the standard error stream once and the
// reader behaves as one with no current file: no file is supported, every
// value is 0 or empty. Nothing throws.
#pragma once

#include <memory>

#include "library/mediatagreader.h"

// The module's entry point: a new reader the caller owns, or null.
extern "C" {
typedef IMediaTagReader* (*audiolibMediaModuleEntry)();
}
constexpr const char* audiolibMediaModuleName = "libaudiolib-media.so";
constexpr const char* audiolibMediaModuleEntryName = "audiolibMediaModuleMakeReader";

std::unique_ptr<IMediaTagReader> makeLoadedMediaTagReader();

// Files the readers made here have loaded in this process (LoadFile calls):
// what tells that an import opened no file.
long mediaFilesLoaded();
