#pragma once
// The start-up rebuild of messages that puts the bulky columns last.
namespace taveno::db {

class Connection;

// Rebuilds messages with body_text, body_html and embedding after every other column, when
// they stand anywhere else: the columns lists and searches read then sit in the first page of
// a row instead of behind kilobytes of overflow pages. Same table name, column names, types,
// constraints, indexes and triggers; every row keeps its id, so the search index stays valid.
// A store already in that order is left alone. A failure rolls the rebuild back, leaves the
// table as it was and is logged; the next start tries again. Only for the start-up schema step:
// foreign keys are switched off around it, so no other work may use the connection meanwhile.
void put_bulky_message_columns_last(Connection& conn);

}  // namespace taveno::db
