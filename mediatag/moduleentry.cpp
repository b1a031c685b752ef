// The entry point of the media module (libaudiolib-media.so): the one symbol
// it exports. The program loads the module only when it reads audio files
// (mediatag/loader.h), so TagLib costs nothing to the commands that do not.
#include "mediatag/loader.h"
#include "mediatag/taglibreader.h"

extern "C" __attribute__((visibility("default"))) IMediaTagReader* audiolibMediaModuleMakeReader() {
    try {
        return makeTagLibReader().release();
    } catch (...) {
        return nullptr;
    }
}
