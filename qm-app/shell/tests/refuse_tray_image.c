/* Loaded into the program by its tests (LD_PRELOAD): every image given to gdk-pixbuf's loader is refused,
   so the setup step cannot make the tray icon. */
#include <gdk-pixbuf/gdk-pixbuf.h>

gboolean gdk_pixbuf_loader_write(GdkPixbufLoader* loader, const guchar* buf, gsize count, GError** error) {
  (void)loader;
  (void)buf;
  (void)count;
  g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_UNKNOWN_TYPE, "refused by the test");
  return FALSE;
}
