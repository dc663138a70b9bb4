#include "server/metadata_job.h"
