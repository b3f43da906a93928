// Small helpers the program's own dialogs share: translated texts, conversion between the
// program's UTF-8 texts and Qt's, and texts set only on controls that are shown.
#pragma once

#include <QAbstractButton>
#include <QString>
#include <QWidget>

#include "engine/translator.h"
#include "ptlib/pstring.h"

namespace dialogtext {

inline QString ToQt(const PString& text) {
  return QString::fromUtf8(text.c_str());
}

inline PString FromQt(const QString& text) {
  return PString(text.toUtf8().constData());
}

// The text shown for the English text in the section (the English text without a translator).
inline PString Translate(const char* section, const PString& text) {
  Translator* translator = Translator::Instance();
  return translator != nullptr ? translator->Translate(section, text) : text;
}

inline QString Tr(const char* section, const char* text) {
  return ToQt(Translate(section, text));
}

// A tooltip that shows the text as it stands, whatever marks it holds (Qt takes a text that looks
// like markup for markup); a long text is wrapped at word boundaries, or kept on one line.
inline QString PlainToolTip(const QString& text, bool oneLine = false) {
  if (text.isEmpty())
    return QString();
  const QString escaped = text.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
  return (oneLine ? QStringLiteral("<p style='white-space:pre'>") : QStringLiteral("<p>")) +
         escaped + QStringLiteral("</p>");
}

// A text containing a control character (U+0000-U+001F, U+007F), which no account name,
// password or title may hold: in a SIP header a line break would start a header of its own.
inline bool HasControlCharacter(const QString& text) {
  for (QChar c : text)
    if (c.unicode() < 0x20 || c.unicode() == 0x7f)
      return true;
  return false;
}

// Sets the text of a control only when it exists and is not hidden; a check box or radio button
// keeps its check state.
template <typename Widget>
bool SetVisibleText(Widget* control, const QString& text) {
  if (control == nullptr || control->isHidden())
    return false;
  if (auto* button = qobject_cast<QAbstractButton*>(static_cast<QWidget*>(control))) {
    const bool checked = button->isChecked();
    button->setText(text);
    button->setChecked(checked);
    return true;
  }
  control->setText(text);
  return true;
}

}  // namespace dialogtext
