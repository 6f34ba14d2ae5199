#include "http/writer.h"
