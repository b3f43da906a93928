// The floor a Qt 6 Widgets program stands on, for the bench's rss_qt figure: one window with a
// few buttons, shown and left idle until the bench ends it.
#include <QApplication>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QWidget window;
  window.setWindowTitle("Minimal");
  auto* layout = new QVBoxLayout(&window);
  for (const char* text : {"Call", "Hang up", "Settings"})
    layout->addWidget(new QPushButton(text, &window));
  window.show();
  return QApplication::exec();
}
