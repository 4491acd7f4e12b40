/*
 * Gives each engine object a move-only owner that releases it when it goes out of scope. The types
 * stay incomplete here: a deleter only passes the pointer to the matching free function, so
 * neither the deleters nor the handles need the definition, as a plain delete would. A raw pointer
 * from a create call is put into its handle once and must not be freed by hand after that.
 */
#pragma once
// The engine's objects and their owning handles, for code that holds one and
// does not call into it. Each is freed by its own function.
#include <memory>

namespace vt {

struct Terminal;
struct SnapshotDecoder;
struct Formatter;
struct RenderState;
struct RowIterator;
struct RowCells;

void terminal_free(Terminal* terminal);
void snapshot_decoder_free(SnapshotDecoder* decoder);
void formatter_free(Formatter* formatter);
void render_state_free(RenderState* state);
void render_state_row_iterator_free(RowIterator* iterator);
void render_state_row_cells_free(RowCells* cells);

// unique_ptr does not call its deleter for null, so an empty handle never reaches the free
// function.
struct TerminalDeleter {
  void operator()(Terminal* t) const { terminal_free(t); }
};
struct SnapshotDecoderDeleter {
  void operator()(SnapshotDecoder* d) const { snapshot_decoder_free(d); }
};
struct FormatterDeleter {
  void operator()(Formatter* f) const { formatter_free(f); }
};
struct RenderStateDeleter {
  void operator()(RenderState* s) const { render_state_free(s); }
};
struct RowIteratorDeleter {
  void operator()(RowIterator* i) const { render_state_row_iterator_free(i); }
};
struct RowCellsDeleter {
  void operator()(RowCells* c) const { render_state_row_cells_free(c); }
};

using TerminalPtr = std::unique_ptr<Terminal, TerminalDeleter>;
using SnapshotDecoderPtr = std::unique_ptr<SnapshotDecoder, SnapshotDecoderDeleter>;
using FormatterPtr = std::unique_ptr<Formatter, FormatterDeleter>;
using RenderStatePtr = std::unique_ptr<RenderState, RenderStateDeleter>;
using RowIteratorPtr = std::unique_ptr<RowIterator, RowIteratorDeleter>;
using RowCellsPtr = std::unique_ptr<RowCells, RowCellsDeleter>;

}  // namespace vt
