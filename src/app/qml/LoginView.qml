import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Mivo

// The login screen: e-mail, password and "Sign In".
Page {
    id: view
    objectName: "loginView"
    // Signed in and the user fetched: the session screen comes next.
    signal signedIn()

    LoginViewState {
        id: loginState
        onSignedIn: view.signedIn()
        onSignInFailed: message => snackBar.show(message)
    }

    header: AppBar { title: "Mivo Tempolink" }

    component LoginEmail: TextField {
        required property LoginViewState viewState
        objectName: "emailField"
        placeholderText: "Email"
        Accessible.name: placeholderText
        onTextChanged: viewState.email = text
    }

    component LoginPassword: TextField {
        required property LoginViewState viewState
        objectName: "passwordField"
        placeholderText: "Password"
        echoMode: TextInput.Password
        passwordCharacter: "•"
        Accessible.name: placeholderText
        onTextChanged: viewState.password = text
    }

    Column {
        anchors.centerIn: parent

        LoginEmail {
            viewState: loginState
            width: view.width / 1.5
        }
        Item { width: 1; height: 10 }
        LoginPassword {
            viewState: loginState
            width: view.width / 1.5
        }
        Item { width: 1; height: 20 }
        Button {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Sign In"
            Accessible.name: text
            Accessible.onPressAction: if (enabled) clicked()
            onClicked: loginState.signIn()
        }
    }

    ProgressDialog {
        label: "Sign In"
        visible: loginState.signingIn
    }

    SnackBar { id: snackBar }
}
