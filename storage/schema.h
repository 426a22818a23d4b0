#pragma once

namespace sondaline {

// The first schema as one SQL text for Database::exec, the first migration step. Every
// statement is "IF NOT EXISTS", so running it on a database made before versions
// changes nothing.
extern const char* const schemaText;

}  // namespace sondaline
