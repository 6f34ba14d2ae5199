#include "http/reader.h"
