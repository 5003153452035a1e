// Prints, for each text on the command line, how many of its characters GTK
// would draw as missing-glyph boxes in a label (the message dialogs' font and
// the desktop's font configuration).
#include <gtk/gtk.h>
#include <stdio.h>

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  GtkWidget *label = gtk_label_new("");
  for (int i = 1; i < argc; ++i) {
    PangoLayout *layout = gtk_widget_create_pango_layout(label, argv[i]);
    printf("%d\n", pango_layout_get_unknown_glyphs_count(layout));
    g_object_unref(layout);
  }
  return 0;
}
