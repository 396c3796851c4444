#include "exam/budget.h"

namespace {

constexpr long long ms_per_s = 1000;
constexpr long long bytes_per_mib = 1 << 20;

int smaller(long long a, long long b) { return static_cast<int>(a < b ? a : b); }

// Past this many MiB the allowance no longer grows: it is far past any
// share of the limit by then, and stays well inside an int.
constexpr long long allowance_mib_max = 1 << 20;

// The part of a container's time its size pays for.
long long size_allowance_ms(off_t size)
{
  if (size <= 0) return 0;
  const long long mib = static_cast<long long>(size) / bytes_per_mib;
  return (mib > allowance_mib_max ? allowance_mib_max : mib) * budget_ms_per_mib;
}

} // namespace

void budget_start(lister_budget* b, int unpack_timeout_seconds, int message_share)
{
  const long long limit_ms = static_cast<long long>(unpack_timeout_seconds) * ms_per_s;
  b->pool_left_ms = budget_pool_ms;
  b->message_left_ms = static_cast<int>(limit_ms / message_share);
  b->container_cap_ms = static_cast<int>(limit_ms / budget_container_share);
}

int budget_for(const lister_budget& b, off_t size)
{
  const long long own = size_allowance_ms(size) + smaller(budget_base_ms, b.pool_left_ms);
  const int ms = smaller(smaller(own, b.container_cap_ms), b.message_left_ms);
  return ms < budget_min_ms ? 0 : ms;
}

void budget_spend(lister_budget* b, off_t size, int took_ms)
{
  if (took_ms < 0) took_ms = 0;
  const long long past_size = took_ms - size_allowance_ms(size);
  if (past_size > 0) b->pool_left_ms = past_size >= b->pool_left_ms ? 0 : b->pool_left_ms - static_cast<int>(past_size);
  b->message_left_ms = took_ms >= b->message_left_ms ? 0 : b->message_left_ms - took_ms;
}

void document_budget_start(document_budget* b, int unpack_timeout_seconds)
{
  b->starts_left = budget_document_starts;
  budget_start(&b->time, unpack_timeout_seconds, budget_document_share);
}

int document_budget_take(document_budget* b, off_t size)
{
  if (b->starts_left <= 0) return 0;
  const int ms = budget_for(b->time, size);
  if (ms > 0) --b->starts_left;
  return ms;
}
