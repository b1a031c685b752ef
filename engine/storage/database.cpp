#include "engine/storage/database.h"
// (being written)
