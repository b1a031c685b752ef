#include "engine/storage/pagecache.h"
// (being written)
