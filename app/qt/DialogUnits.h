// app/qt/DialogUnits.h
//
// CDialogUnits: turns a dialog template's dialog units into pixels for a given font,
// so that forms keep their proportions at any screen scale and font size.
//   x px = du * cxChar / 4,  y px = du * cyChar / 8
// cxChar is the average width of the 52 ASCII letters in that font, rounded the way
// dialog managers have always done it; cyChar is the font's line height.
//
// The .ui forms under res/ hold their geometry in dialog units, exactly as in the
// templates; ApplyTemplate() converts the form and all its direct children once,
// after setupUi(), with the template's font set on the form.
#pragma once

class QFont;
class QRect;
class QSize;
class QWidget;

class CDialogUnits {
public:
    explicit CDialogUnits(const QFont& font);

    int ToPixelsX(int nUnits) const;
    int ToPixelsY(int nUnits) const;
    QRect ToPixels(const QRect& rectUnits) const;
    QSize ToPixels(const QSize& sizeUnits) const;

    int GetBaseX() const { return m_cxChar; }
    int GetBaseY() const { return m_cyChar; }

    // Sets the font (the application's family at nPointSize points) on pForm, then
    // converts the form's size and every child widget's geometry from dialog units
    // to pixels. The form gets a fixed size.
    static void ApplyTemplate(QWidget* pForm, int nPointSize);

private:
    int m_cxChar;
    int m_cyChar;
};

// Light grey (192,192,192) with black text on a dialog or message box and its
// children; edits and lists keep a white field.
void ApplyDialogColors(QWidget* pWidget);
