#pragma once
// GET /api/sessions: the user's recent sessions, from a fixed list of cars and lap times.
#include <libsoup/soup.h>

#include "service.h"

namespace lw::service {

// Registers /api/sessions, and in test mode its switch at /__e2e/sessions: POST "ok", "error" (500) or
// "numeric-id" (one session's id becomes a number), "changing" (each answer differs from the last); GET
// answers {"served": answers given so far}. LW_SERVICE_SESSIONS=error|numeric-id starts in that mode.
void addSessionsApi(SoupServer* server, const Options& options);

}  // namespace lw::service
