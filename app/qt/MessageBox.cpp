// app/qt/MessageBox.cpp
#include "app/qt/MessageBox.h"

#include <QApplication>

#include "app/KelvraApp.h"
#include "app/qt/DialogUnits.h"

static QWidget* ParentFor(QWidget* pParent)
{
    if (pParent)
        return pParent;
    return QApplication::activeWindow();
}

static QString AppTitle()
{
    return QString::fromLatin1(CKelvraApp::kTitle);
}

void ShowOperatorMessage(QWidget* pParent, const QString& strText)
{
    QMessageBox box(QMessageBox::Warning, AppTitle(), strText, QMessageBox::Ok, ParentFor(pParent));
    box.setObjectName(QStringLiteral("operatorMessage"));
    box.setWindowModality(Qt::ApplicationModal);
    ApplyDialogColors(&box);
    box.exec();
}

QMessageBox::StandardButton AskSaveChanges(QWidget* pParent, const QString& strTitle)
{
    QMessageBox box(QMessageBox::Warning, AppTitle(),
                    QStringLiteral("Save changes to %1?").arg(strTitle),
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, ParentFor(pParent));
    box.setObjectName(QStringLiteral("savePrompt"));
    box.setDefaultButton(QMessageBox::Yes);
    box.setEscapeButton(QMessageBox::Cancel);
    box.setWindowModality(Qt::ApplicationModal);
    ApplyDialogColors(&box);
    const int nResult = box.exec();
    if (nResult == QMessageBox::Yes || nResult == QMessageBox::No)
        return static_cast<QMessageBox::StandardButton>(nResult);
    return QMessageBox::Cancel;   // Cancel, Escape or the close box
}

QMessageBox::StandardButton AskReplaceChanged(QWidget* pParent, const QString& strPath)
{
    QMessageBox box(QMessageBox::Warning, AppTitle(),
                    QStringLiteral("%1\nhas been changed by another program since it was read.\n\n"
                                   "Yes replaces it with the users shown here, and the other "
                                   "program's change is lost.\nCancel reads the file again "
                                   "(its users join the ones shown here), so that both can be saved.")
                        .arg(strPath),
                    QMessageBox::Yes | QMessageBox::Cancel, ParentFor(pParent));
    box.setObjectName(QStringLiteral("replaceChangedPrompt"));
    box.setDefaultButton(QMessageBox::Cancel);
    box.setEscapeButton(QMessageBox::Cancel);
    box.setWindowModality(Qt::ApplicationModal);
    ApplyDialogColors(&box);
    return box.exec() == QMessageBox::Yes ? QMessageBox::Yes : QMessageBox::Cancel;
}

void CQtOperatorMessage::Show(const std::string& strText)
{
    ShowOperatorMessage(m_pParent, QString::fromStdString(strText));
}
