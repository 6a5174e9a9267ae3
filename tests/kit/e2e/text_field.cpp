// text_field: the other application of the end-to-end tests, a real GTK 3
// text field that receives pasted and typed text.
//
// A window titled "E2E target" at (40, 40), 600 x 300, with one GtkTextView
// holding the focus. At start it owns CLIPBOARD with "до вставки". It logs
// JSON lines on standard output:
//   {"event":"ready","window":XID}                    once mapped
//   {"event":"key_press"|"key_release","keyval":N,"name":"F9","state":N,
//    "control":B,"alt":B,"shift":B}                   before the view sees it
//   {"event":"paste"}                                 the view's "paste-clipboard"
//   {"event":"text","text":"..."}                     the whole text after a change
//   {"event":"undo","text":"..."}                     Ctrl+Z took an insertion back
// Ctrl+Z undoes the last insertion (GTK 3's text view has no undo of its own).
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Insertion {
  int offset;
  int length;  // in characters
};

struct Field {
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  GtkTextBuffer* buffer = nullptr;
  std::vector<Insertion> insertions;
};

std::string json_string(const char* text) {
  std::string out = "\"";
  for (const char* p = text; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void emit(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string whole_text(GtkTextBuffer* buffer) {
  GtkTextIter begin, end;
  gtk_text_buffer_get_bounds(buffer, &begin, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &begin, &end, FALSE);
  std::string out = text;
  g_free(text);
  return out;
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* field = static_cast<Field*>(data);
  const bool press = event->type == GDK_KEY_PRESS;
  const gchar* name = gdk_keyval_name(event->keyval);
  const bool control = (event->state & GDK_CONTROL_MASK) != 0;
  const bool alt = (event->state & GDK_MOD1_MASK) != 0;
  emit(std::string("{\"event\":\"") + (press ? "key_press" : "key_release") +
       "\",\"keyval\":" + std::to_string(event->keyval) + ",\"name\":" + json_string(name ? name : "") +
       ",\"state\":" + std::to_string(event->state) + ",\"control\":" + (control ? "true" : "false") +
       ",\"alt\":" + (alt ? "true" : "false") +
       ",\"shift\":" + ((event->state & GDK_SHIFT_MASK) ? "true" : "false") + "}");
  if (press && control && !alt && (event->keyval == GDK_KEY_z || event->keyval == GDK_KEY_Z)) {
    if (!field->insertions.empty()) {
      const Insertion last = field->insertions.back();
      field->insertions.pop_back();
      GtkTextIter begin, end;
      gtk_text_buffer_get_iter_at_offset(field->buffer, &begin, last.offset);
      gtk_text_buffer_get_iter_at_offset(field->buffer, &end, last.offset + last.length);
      gtk_text_buffer_delete(field->buffer, &begin, &end);
      emit("{\"event\":\"undo\",\"text\":" + json_string(whole_text(field->buffer).c_str()) + "}");
    }
    return TRUE;
  }
  return FALSE;
}

void on_paste(GtkTextView*, gpointer) { emit("{\"event\":\"paste\"}"); }

void on_insert(GtkTextBuffer*, GtkTextIter* location, gchar*, gint, gpointer data) {
  auto* field = static_cast<Field*>(data);
  // Recorded before the default handler inserts; the length is added after.
  field->insertions.push_back({gtk_text_iter_get_offset(location), -1});
}

void after_insert(GtkTextBuffer*, GtkTextIter* location, gchar*, gint, gpointer data) {
  auto* field = static_cast<Field*>(data);
  if (field->insertions.empty() || field->insertions.back().length >= 0) return;
  Insertion& last = field->insertions.back();
  last.length = gtk_text_iter_get_offset(location) - last.offset;
}

void on_changed(GtkTextBuffer* buffer, gpointer) {
  emit("{\"event\":\"text\",\"text\":" + json_string(whole_text(buffer).c_str()) + "}");
}

gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer) {
  GdkWindow* window = gtk_widget_get_window(widget);
  emit("{\"event\":\"ready\",\"window\":" + std::to_string(gdk_x11_window_get_xid(window)) + "}");
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  Field field;
  field.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(field.window), "E2E target");
  gtk_window_set_default_size(GTK_WINDOW(field.window), 600, 300);
  gtk_window_move(GTK_WINDOW(field.window), 40, 40);
  field.view = gtk_text_view_new();
  field.buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(field.view));
  gtk_container_add(GTK_CONTAINER(field.window), field.view);

  g_signal_connect(field.window, "key-press-event", G_CALLBACK(on_key), &field);
  g_signal_connect(field.window, "key-release-event", G_CALLBACK(on_key), &field);
  g_signal_connect(field.window, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(field.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(field.view, "paste-clipboard", G_CALLBACK(on_paste), nullptr);
  g_signal_connect(field.buffer, "insert-text", G_CALLBACK(on_insert), &field);
  g_signal_connect_after(field.buffer, "insert-text", G_CALLBACK(after_insert), &field);
  g_signal_connect(field.buffer, "changed", G_CALLBACK(on_changed), nullptr);

  gtk_widget_show_all(field.window);
  gtk_widget_grab_focus(field.view);
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "до вставки", -1);
  gtk_main();
  return 0;
}
