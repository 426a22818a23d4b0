#pragma once

namespace sondaline {

// The whole database schema as one SQL text for Database::exec. Every statement
// is "IF NOT EXISTS", so running it on an existing database changes nothing.
extern const char* const schemaText;

}  // namespace sondaline
