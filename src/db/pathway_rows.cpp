/*
 * Turns one row of kTemplateRetimeQuery into a record by column position; a NULL agent_id stays
 * absent.
 */
#include "db/pathway_rows.hpp"

namespace taveno::db {

TemplateRetimeRow read_template_retime_row(const Statement& row) {
  return {row.column_int(0), row.column_optional_text(1), row.column_text(2), row.column_int(3),
          row.column_int(4), row.column_text(5),          row.column_text(6)};
}

}  // namespace taveno::db
