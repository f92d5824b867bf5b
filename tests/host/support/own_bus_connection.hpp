// A connection of its own to the session bus, as another process on the desktop would have:
// stand-in desktop services in the host tests own their names on it, apart from the host's.
#pragma once

#include <gio/gio.h>

namespace juv::test {

inline GDBusConnection* own_session_bus_connection() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  return bus;
}

}  // namespace juv::test
