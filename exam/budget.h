// What listing containers may cost: a share of the unpacking time limit per
// container and for all of one message's containers together, and a cap on
// the bytes one listing may print. A lister past its share is ended and its
// container is opaque; the message is then judged, never deferred for it,
// so a message of decompression bombs costs a few seconds on every try
// instead of the whole limit.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Every container may take this long whatever its size: listing an
// ordinary archive of a few megabytes (a zip's directory, a tar.gz read
// through) takes a few to a few tens of milliseconds, while a 1.6 KB
// tar.bz2 of 2 GiB of zeros stops after half a second of CPU.
constexpr int budget_base_ms = 500;

// And this long more per MiB of the container itself: reading a large
// compressed tar through costs time in proportion to its size (bsdtar
// reads a tar.bz2 of ordinary files at about 200 ms of CPU per MiB on a
// slow core; this leaves room for a busy one), while a bomb's small size
// earns it nothing.
constexpr int budget_ms_per_mib = 500;

// Shared by the message's containers for their base time: after this much
// spent past their sizes' allowance, the others are opaque unlisted.
constexpr int budget_pool_ms = 2000;

// Whatever the sizes, one container takes at most this share of the
// unpacking time limit, and all of them at most this other share, so that
// the limit itself is left for the rest of the run and is reached only by
// a fault of ours.
constexpr int budget_container_share = 4; // a quarter
constexpr int budget_message_share = 2;   // a half

// The bytes one listing may print: a name per line, so room for 65,536
// members with names of over 100 bytes. A lister that prints more (a flood,
// a tar of millions of empty members) is ended.
constexpr std::size_t budget_listing_bytes = 8u << 20;

// Below this, a container is not worth starting a lister for.
constexpr int budget_min_ms = 20;

struct lister_budget {
  int pool_left_ms; // of budget_pool_ms
  int message_left_ms;
  int container_cap_ms;
};

// The budget of a message under an unpacking time limit of seconds, all of
// its containers together taking at most 1 / message_share of it.
void budget_start(lister_budget* b, int unpack_timeout_seconds, int message_share = budget_message_share);

// Milliseconds the next container, of size bytes, may take: 0 when it may
// not be listed at all.
int budget_for(const lister_budget& b, off_t size);

// Takes what listing a container of size bytes took from the budget.
void budget_spend(lister_budget* b, off_t size, int took_ms);

// The programs a message's documents start (pdfdetach for a PDF that can
// hold files, bsdtar for an Office file) have a budget of their own, in
// starts and in time. Past either, a document that needs a program is
// opaque (over-budget) and the message judged, never deferred for it. The
// in-process readers of documents cost no process and have only their own
// bounds.
//
// Ordinary mail carries a handful of PDFs and Office files, and one start
// costs 10 to 30 ms of CPU (pdfdetach maps poppler and its libraries,
// bsdtar ICU's data): 64 of them are a second or two at most, where a
// message of 2,500 tiny PDFs that mention /EmbeddedFiles would cost a
// minute.
constexpr int budget_document_starts = 64;

// Their time is shared out as a lister_budget's, each document taking a
// container's share, but all of them together at most a quarter of the
// limit: beside the containers' half, a quarter is left for the rest of
// the run.
constexpr int budget_document_share = 4;

struct document_budget {
  int starts_left;
  lister_budget time;
};

void document_budget_start(document_budget* b, int unpack_timeout_seconds);

// Milliseconds the program of the next document, of size bytes, may take,
// a start taken for it; 0, nothing taken, when the starts or the time are
// spent. What it took goes back through budget_spend(&b->time, ...).
int document_budget_take(document_budget* b, off_t size);
