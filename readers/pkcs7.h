// The signed entity of S/MIME opaque signing: a PKCS#7 (CMS) ContentInfo
// of type signedData whose encapsulated content, of type data, is the MIME
// entity a client verifies and then shows as the message itself, its
// attachments included. DER, or BER as some clients write it: indefinite
// lengths, and the entity cut into the pieces of a constructed OCTET
// STRING, nested. The reader walks the headers down to that content only,
// skipping what lies between without reading it, and hands on where its
// bytes lie; it never reads the certificates or signatures after it, so a
// structure spoiled only there still yields its entity, as a client shows
// it beside a broken signature.
#pragma once

#include "readers/dir_read.h"

#include <cstddef>
#include <cstdint>

// The bytes a file must start with to be looked at (pkcs7_signed_start):
// a SEQUENCE header of at most ten bytes (BER lets a length take eight,
// leading zeros and all) and the object identifier of signedData behind
// it, eleven bytes.
constexpr std::size_t pkcs7_head_bytes = 21;
constexpr std::size_t pkcs7_head_min = 13; // with a one-byte length

// What BER may nest beside the fixed path down to the content: elements
// of indefinite length inside one that is skipped, and constructed pieces
// of the OCTET STRING inside one another. Deeper is damaged; no writer
// nests a tenth of this.
constexpr int pkcs7_depth_max = 32;

// Whether a file starting with these bytes (head_len of them, fewer for a
// shorter file) is signed data by its start: a SEQUENCE whose first
// element is the object identifier 1.2.840.113549.1.7.2.
bool pkcs7_signed_start(const unsigned char* head, std::size_t head_len);

// What the reading found.
enum class pkcs7_found {
  entity,  // signed data holding a content of type data; its pieces were yielded
  none,    // not signed data, or signed data without content of type data
           // (a detached signature, a certificate bundle, another type)
  damaged, // signed data whose content cannot be read to its end: a length
           // past the end of its element or of the file, a missing
           // end-of-contents, nesting past the limit, an element not where
           // it must be. Pieces yielded before are not the entity.
};

// Called for every piece of the content in order, [at, at + len) of the
// file (relative to its base), never empty: 0 goes on, -1 (with errno)
// stops the reader, which then returns -1.
struct pkcs7_sink {
  int (*yield)(void* context, std::uint64_t at, std::uint64_t len);
  void* context;
};

// Reads the file's structure once, front to back, each header once: time
// in proportion to the headers it passes, memory fixed. 0 with *found set,
// or -1 with errno when a read failed or the sink stopped.
int pkcs7_signed_content(const dir_file& file, const pkcs7_sink& sink, pkcs7_found* found);
