// What the table operations need of the backups (src/ops/backups.cpp).
#pragma once

#include "engine/catalog.h"
#include "ops/ops.h"

// Removes the table as catalog_remove does; a table with point-in-time
// recovery on leaves a SYSTEM backup of its last state (stored in the batch
// that removes it), and one a job still reads as of a cut keeps its items
// and history for the job.
Catalog_Result backups_table_remove(Op_Context* ctx, const Table_Def& table, Table_Ref* removed);
