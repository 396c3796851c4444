// Declared names: the attachment names a message states in its own headers
// (Content-Type name, Content-Disposition filename, in every RFC 2047 and
// RFC 2231 spelling), in uuencode "begin" lines, yEnc "=ybegin" lines and
// BinHex headers, and, as Outlook falls back to it, a part's
// Content-Description. ripmime's names are what it chose to write; these
// are what a mail client shows and saves, so a name ripmime cuts, drops or
// prefers away is still judged.
//
// mime_reader is the reader of the message's structure: fed bytes in any
// split, it follows multiparts, encoded containers and headers and reports
// each name it finds to its sink. It reads no setting and no list and
// judges nothing; declared_names (declared_names.h), the source, hands its
// names to the judge.
//
// Where clients read a message differently, the reader follows the union
// of their readings, Thunderbird's MIME code and Python's email package
// (compat32 and default) being the most lenient, so that any name one of
// them would show is compared:
// - a line ends at LF, CRLF or a CR alone (Python and Thunderbird alike),
//   so a CR can hide no field inside another header line;
// - a header line that is no field (no colon, a blank inside the field
//   name, an mbox "From " line) does not end the header: Thunderbird reads
//   on past it, and its fields are read; Python starts the body there, so
//   the line and the ones after it are also read as a text body's lines,
//   and a delimiter of the header's own multipart among them opens its
//   first part;
// - a field whose value starts with a parameter has no type (Python), and
//   a type ended by a comma is followed by parameters (Thunderbird);
// - an unquoted value runs to the ';' (Python) and also ends before a
//   comment after a blank (Thunderbird): both are compared;
// - a boundary in RFC 2231 pieces or with a charset is joined, as Python
//   does; a plain boundary beside it wins;
// - every message/* type but delivery-status holds a message (Python),
//   message/news among them (Thunderbird);
// - Content-Name and X-Sun-Data-Name, which Thunderbird falls back to, are
//   names;
// - in a text body, uuencode "begin" lines, yEnc "=ybegin ... name="
//   lines and BinHex data after its "(This file must be converted with
//   BinHex" line name a file, as clients that decode them show it.
#pragma once

#include "readers/mime_decode.h"
#include "readers/name.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Longest line held whole; a longer one goes on in pieces (a boundary line
// longer than this is still seen when the rest of it is blank).
constexpr std::size_t declared_line_max = 2048;
// Longest boundary followed; a multipart with a longer one refuses.
constexpr std::size_t declared_boundary_max = declared_line_max - 8;
// Longest Content-Type or Content-Disposition field, unfolded; a longer one
// refuses, so a name is never cut before its ending is compared.
constexpr std::size_t declared_field_max = 32768;
// Multipart levels open at once, over every layer.
constexpr std::size_t declared_frames_max = 128;
// Layers: the message itself and each base64 or quoted-printable encoded
// container (message/rfc822 or multipart) inside it.
constexpr std::size_t declared_layers_max = 64;
// RFC 2231 continuation numbers followed (name*0 ... name*511), and pieces
// of one name kept from one field; past either the message refuses.
constexpr std::size_t declared_pieces_max = 512;

// The name field of the record when a message goes beyond these limits.
constexpr char declared_too_deep[] = "mime-nesting-too-deep";
constexpr char declared_too_long[] = "mime-header-too-long";

// Where the reader hands the decoded bytes of each leaf part, for a caller
// that looks into them: start and end bracket one part, bytes gets its
// content in pieces and returns false when it wants no more of that part,
// which is then skipped as a body without names. Every leaf starts and
// ends a part, in the order of the message; bytes come for base64 and
// quoted-printable ones of any type and for unencoded ones that are not
// text (7bit, 8bit, binary), whose line ends are given as they stood. A
// uuencode or yEnc block in a text is a part of its own, its data decoded,
// from its begin line to its end line or the text's end; the text's part
// ends before it.
struct part_sink {
  void (*start)(void* ctx);
  bool (*bytes)(void* ctx, const char* bytes, std::size_t n);
  void (*end)(void* ctx);
  void* ctx;
};

constexpr int declared_none = 0;
constexpr int declared_match = 1;  // the sink stopped the reading
constexpr int declared_beyond = 2; // beyond a limit: why() tells which

class mime_reader {
public:
  // begin, feed, end. Feed returns the outcome so far; once it is not
  // declared_none, the rest of the message is not read. A reader in
  // static storage starts zeroed and needs no constructor.
  void begin(const name_sink& sink, const part_sink* parts = nullptr);
  int feed(const char* bytes, std::size_t n);
  int end();
  // declared_too_deep or declared_too_long after declared_beyond.
  const char* why() const { return beyond_why; }

private:
  // What the lines of a layer are, where the layer stands.
  enum class mode : std::uint8_t {
    header, // a header: the message's own or a part's
    skip,   // a preamble, an epilogue or a body whose content holds no names
    text,   // an unencoded leaf body: uuencode "begin" lines
    binhex, // a BinHex 4.0 body: the file name at its start
    inner,  // an encoded container: decoded into the layer above
    decode, // an encoded leaf that is no text: decoded for the part sink
    raw,    // an unencoded leaf that is no text: as it stands, for the part sink
  };

  enum class kind : std::uint8_t { leaf, multipart, message };
  enum class block_kind : std::uint8_t { none, uuencode, yenc, binhex };
  enum class transfer : std::uint8_t { identity, base64, quoted_printable };
  enum class field_kind : std::uint8_t {
    other,
    content_type,
    content_disposition,
    transfer_encoding,
    description,
    name_field, // Content-Name, X-Sun-Data-Name
  };

  // A multipart open in some layer: its boundary.
  struct frame {
    bool digest; // parts default to message/rfc822
    std::size_t boundary_len;
    std::array<char, declared_boundary_max> boundary;
  };

  // A byte stream read as lines: the spooled message, or the decoded body of
  // an encoded container.
  struct layer {
    std::array<char, declared_line_max> line;
    std::size_t len;
    bool continuing; // pieces of this line already went on
    bool after_cr;   // the last line ended at a CR: a LF next is part of its end
    bool holding;    // a full buffer that may be a boundary line, waiting for the line's end
    mode m;
    std::size_t frame_base; // frames from here up are this layer's
    transfer inner_encoding;
    bool leaf_part;      // inner: the decoded bytes are a leaf's, also for the part sink
    bool binhex_in_text; // binhex: a text body's, read on as text after the name
    block_kind block;    // text: the lines now read are a uuencode or yEnc block's
    bool yenc_escape;    // the piece before ended in yEnc's escape
    base64_state b64;
    qp_state qp;
    bool in_uu_name; // a uuencode or yEnc name goes on in the next piece
    bool yenc;       // that name is yEnc's, whose blanks at the end are no part of it
    long_name uu;
  };

  // The header being read: one at a time, since a layer above exists only
  // while the one below is in a body.
  struct header_state {
    field_kind field;
    bool in_field;
    bool overflow;
    std::size_t len;
    bool have_type;
    kind k;
    bool text;   // text/*, or no type at all: uuencode lines are looked for
    bool binhex; // application/mac-binhex40
    bool have_description;
    bool digest;
    bool have_encoding;
    transfer encoding;
    std::size_t boundary_len; // 0: none
    bool past_stray;          // a line that is no field came: the body may have started there
    bool stray_line;          // the line now read is such a line
  };

  // An RFC 2231 piece of a name, where its value lies in the field buffer.
  struct piece {
    std::uint32_t offset;
    std::uint32_t len;
    std::uint16_t number; // 0 for name*=
    bool encoded;         // name*N*= or name*=: %XX escapes, a charset before piece 0
    bool single;          // name*=
    bool padded;          // a number written with a leading zero
  };

  // The pieces of one name in the order they came: readers differ in which
  // piece of a duplicated number they keep, whether they stop at a gap, and
  // which form they prefer, so every reading is built from these.
  struct piece_list {
    std::array<piece, declared_pieces_max> items;
    std::size_t used;
  };

  // One reading of the pieces: which pieces, in which order.
  struct piece_reading {
    std::array<std::uint16_t, declared_pieces_max> at;
    std::size_t used;
  };

  // BinHex 4.0: six bits a character from its own alphabet, then a run
  // length encoding; the header starts with the name's length and the name.
  static constexpr std::size_t binhex_name_max = 63;
  struct binhex_state {
    bool started; // past the ':' that opens the data
    std::uint32_t bits;
    int count;
    bool marker; // a run marker (0x90) waits for its count
    std::uint8_t previous;
    std::size_t got; // bytes so far
    std::size_t name_len;
    std::array<char, binhex_name_max> name;
    std::uint32_t data_left; // the data fork's bytes still to come
    std::size_t out_len;
    std::array<char, 256> out; // data fork bytes, handed on a piece at a time
  };

  struct layer_ref; // a layer of one reader, where decoded bytes go

  // The small state lies together, ahead of the large arrays: each page
  // first touched costs a fault on every message.
  name_sink sink;
  part_sink parts;
  bool part_active;        // parts.start was called, parts.end not yet
  bool part_wanted;        // and the sink wants more of it
  bool in_block;           // that part is a uuencode or yEnc block of a text
  std::size_t raw_end_len; // a raw line's end, held until more of the part follows
  std::array<char, 2> raw_end;
  int outcome;
  const char* beyond_why;
  std::size_t frame_count;
  std::size_t layer_count;
  header_state hdr;
  long_name current;
  int cut_view_state;   // 0: no NUL, CR or LF yet; 1: cut_view follows the name; 2: cut at a NUL
  bool part_named;      // a name of the part now read was reported
  bool description_due; // its Content-Description is reported at its end, unless it was named
  std::array<char, declared_boundary_max> pending_boundary;
  std::array<frame, declared_frames_max> frames;
  std::array<layer, declared_layers_max> layers;
  std::array<char, declared_field_max> field;
  std::array<char, declared_field_max> joined;
  std::array<piece_list, 3> pieces; // "name", "filename", "boundary"
  std::array<piece_reading, 3> readings;
  std::array<std::uint16_t, declared_pieces_max> first_of_number; // piece index + 1; 0: none
  // Thunderbird shows a name only up to a NUL and without the CR and LF an
  // encoded word may hold: once such a byte comes, the name is also kept in
  // that form, from a copy of what came before it.
  long_name cut_view;
  // Outlook names an attachment by its Content-Description when the part
  // gives no name in its parameters, a BinHex header or a uuencode line: the
  // description waits for the part's end, where that is known.
  long_name description;
  binhex_state bh;
  text_decoder decoder;

  void beyond(const char* why);
  void report_name(const long_name& name);
  static void add_to_current(void* ctx, const char* bytes, std::size_t n);
  static void add_to_description(void* ctx, const char* bytes, std::size_t n);
  void start_name();
  void report_current();
  void note_description(const char* p, std::size_t n);
  void part_end();
  void part_begin();
  static void to_part(void* ctx, const char* bytes, std::size_t n);
  static void to_layer_and_part(void* ctx, const char* bytes, std::size_t n);
  void decode_piece(layer& l, const char* p, std::size_t n, bool last, const byte_sink& out);
  void raw_piece(layer& l, const char* p, std::size_t n, bool last);
  void block_begin(layer& l, block_kind k);
  void block_end(layer& l);
  bool block_piece(layer& l, const char* p, std::size_t n, bool first);
  void binhex_flush();
  bool binhex_data_byte(layer& l, std::uint8_t b);
  bool binhex_byte(layer& l, std::uint8_t b);
  void binhex_done(layer& l);
  void binhex_piece(layer& l, const char* p, std::size_t n, bool first);
  static void to_layer_above(void* ctx, const char* bytes, std::size_t n);
  void plain_name(const char* value, std::size_t n);
  std::size_t join_reading(const piece_list& list, const piece_reading& r, std::string_view* charset);
  void report_reading(const piece_list& list, const piece_reading& r);
  void read_first_wins(const piece_list& list, piece_reading& r);
  void read_join_all(const piece_list& list, piece_reading& r) const;
  void read_in_step(const piece_list& list, piece_reading& r) const;
  void judge_pieces(const piece_list& list);
  void pieces_boundary(const piece_list& list);
  void on_parameter(const char* attr, std::size_t an, std::size_t value_at, std::size_t vn, bool is_type);
  void note_type(const char* p, std::size_t n);
  void parse_parameters(std::size_t n, bool is_type);
  void header_start(bool default_message);
  void field_append(const char* p, std::size_t n);
  void field_finish();
  void push_frame();
  void header_end(std::size_t s);
  void header_piece(std::size_t s, const char* p, std::size_t n, bool first, bool last);
  bool own_boundary(const char* p, std::size_t n) const;
  void text_piece(layer& l, const char* p, std::size_t n, bool first, bool last);
  void inner_piece(std::size_t s, const char* p, std::size_t n, bool last);
  std::size_t frames_top(std::size_t s) const;
  bool boundary_line(std::size_t s, const char* p, std::size_t n);
  void on_piece(std::size_t s, const char* p, std::size_t n, bool first, bool last);
  bool may_be_boundary(std::size_t s) const;
  void deliver(std::size_t s, bool last);
  void feed_layer(std::size_t s, const char* p, std::size_t n);
  void start_layer(mode m);
  void end_layer(std::size_t s);
};
