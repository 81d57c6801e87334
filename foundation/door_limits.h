// The caps and time-outs of every door that takes connections from the
// network, in one table. The listeners take their row from here
// (foundation/listener.h), and so do the install note and the manual page:
// cmake/package_version.cmake reads the rows below when it writes them, and
// the install test checks both texts against this table. Keep one row a
// line, its numbers plain or one of the constants named here.
#pragma once

namespace qv {

enum class Door : int { kClientPort, kWebApp, kTextApi, kModbusSlave };

struct DoorLimits {
  Door door;
  // Connections that have logged in (a door with a log-in) or every
  // connection (a door without), and those of one host in all.
  int connections;
  int per_host;
  // Connections that have not logged in, or never had a request served:
  // with a log-in they have slots of their own besides `connections`.
  int waiting;
  int waiting_per_host;
  // A log-in may push out another user's connection while its own user
  // holds fewer than this; 0: the door has one user, or none.
  int user_floor;
  // Before the log-in: the time to the first step (the upgrade, a message),
  // the silence allowed between steps, and the time to log in; 0: none.
  int first_s;
  int silent_s;
  int login_s;
  // The silence that ends a connection once it is in; 0: none (TCP
  // keep-alive finds a peer that vanished). The client port's is its
  // protocol's: three receives that time out in a row.
  int idle_s;
  // A connection whose last request was served within this time keeps its
  // place at the cap; 0: a door with a log-in, where users share the slots.
  int served_recently_s;
  // A request begun must be whole within this time; 0: none.
  int request_s;
  // The senders over UDP that get the pushes; 0: the door has no UDP.
  int udp_senders;
};

// Being served means served within this time: a master that polls keeps its
// place, a crowd that reads now and then does not.
inline constexpr int kServedRecentlyS = 5;

// clang-format off
inline constexpr DoorLimits kDoorLimits[] = {
    // door              conn  host  wait  w/host floor first silent login idle  served            request udp
    {Door::kClientPort,  256,  64,   64,   16,    0,    10,   10,    60,   120,  0,                0,      0},
    {Door::kWebApp,      64,   32,   16,   8,     4,    10,   0,     60,   0,    0,                0,      0},
    {Door::kTextApi,     32,   16,   16,   8,     0,    0,    0,     0,    3600, kServedRecentlyS, 0,      16},
    {Door::kModbusSlave, 16,   4,    16,   4,     0,    0,    0,     0,    60,   kServedRecentlyS, 2,      0},
};
// clang-format on

constexpr const DoorLimits& Door_Limits(Door door) { return kDoorLimits[static_cast<int>(door)]; }

static_assert(Door_Limits(Door::kClientPort).door == Door::kClientPort &&
                  Door_Limits(Door::kWebApp).door == Door::kWebApp &&
                  Door_Limits(Door::kTextApi).door == Door::kTextApi &&
                  Door_Limits(Door::kModbusSlave).door == Door::kModbusSlave,
              "a row stands at its door's place");

}  // namespace qv
