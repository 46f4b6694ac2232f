// app/qt/DialogUnits.cpp
#include "app/qt/DialogUnits.h"

#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QPalette>
#include <QRect>
#include <QSize>
#include <QWidget>

// Scales dialog-unit geometry to pixels and gives dialogs fixed colours. The constructor measures
// a font into two base sizes, and the conversions multiply by them through MulDiv, in quarters of
// the width and eighths of the height. ApplyTemplate measures the same font it sets on the form,
// so text and layout grow together.
static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Rounded a * b / c, as dialog managers scale their units.
static int MulDiv(int a, int b, int c)
{
    const long long llProduct = static_cast<long long>(a) * b;
    // Adding half of c away from zero rounds halves outward for a positive c: 7 * 6 / 4 gives (42
    // + 2) / 4 = 11, and -7 gives -11.
    return static_cast<int>((llProduct >= 0 ? llProduct + c / 2 : llProduct - c / 2) / c);
}

CDialogUnits::CDialogUnits(const QFont& font)
{
    const QFontMetrics metrics(font);
    // Dividing the 52 letters' width by 26 gives twice the average, which + 1 and / 2 then round:
    // 340 gives 13, then 7.
    m_cxChar = (metrics.horizontalAdvance(QLatin1String(kLetters)) / 26 + 1) / 2;
    m_cyChar = metrics.height();
    if (m_cxChar < 1)
        m_cxChar = 1;
    if (m_cyChar < 1)
        m_cyChar = 1;
}

int CDialogUnits::ToPixelsX(int nUnits) const
{
    return MulDiv(nUnits, m_cxChar, 4);
}

int CDialogUnits::ToPixelsY(int nUnits) const
{
    return MulDiv(nUnits, m_cyChar, 8);
}

QRect CDialogUnits::ToPixels(const QRect& rectUnits) const
{
    return QRect(ToPixelsX(rectUnits.x()), ToPixelsY(rectUnits.y()),
                 ToPixelsX(rectUnits.width()), ToPixelsY(rectUnits.height()));
}

QSize CDialogUnits::ToPixels(const QSize& sizeUnits) const
{
    return QSize(ToPixelsX(sizeUnits.width()), ToPixelsY(sizeUnits.height()));
}

void CDialogUnits::ApplyTemplate(QWidget* pForm, int nPointSize)
{
    QFont font = QApplication::font();
    font.setPointSize(nPointSize);
    pForm->setFont(font);
    const CDialogUnits units(font);
    // Only direct children are placed by the template; deeper widgets belong to them.
    const QList<QWidget*> children = pForm->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    // Geometry is replaced in place, so a second call on the same form would scale it again.
    for (QWidget* pChild : children)
        pChild->setGeometry(units.ToPixels(pChild->geometry()));
    pForm->setFixedSize(units.ToPixels(pForm->size()));
}

void ApplyDialogColors(QWidget* pWidget)
{
    QPalette palette = pWidget->palette();
    const QColor grey(192, 192, 192);
    for (QPalette::ColorRole role : {QPalette::Window, QPalette::Button})
        palette.setColor(role, grey);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text})
        palette.setColor(QPalette::Active, role, Qt::black);
    // Inactive text stays black, so it does not fade when the window loses focus; only disabled
    // text turns grey.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) {
        palette.setColor(QPalette::Inactive, role, Qt::black);
        palette.setColor(QPalette::Disabled, role, QColor(128, 128, 128));
    }
    palette.setColor(QPalette::Base, Qt::white);
    pWidget->setPalette(palette);
    pWidget->setAutoFillBackground(true);
}
